// Linux: relaying without the copies. Bytes no handler sees go from the
// sender's socket into a pipe and from there to the receiver's socket, and
// never into the process.
#include "portmap/IdTCPRelay.h"

#include "portmap/IdSplicePipe.h"

#include <cerrno>
#include <utility>

namespace {

// Pipe fills of one direction before the other connections of the loop get
// their turn, so one fast sender cannot hold a loop.
constexpr int FillsPerTurn = 8;

} // namespace

void TIdTCPRelay::Splice(TDirection& ADir) {
    TIdPipeStock& stock = TIdPipeStock::OfThisLoop();
    std::unique_ptr<TIdRelayPipe> pipe = stock.Take();
    if (!pipe) {
        FSplice = false;
        Pump(ADir);
        return;
    }
    TSide& from = ADir.From;
    for (int turn = 0; turn < FillsPerTurn; ++turn) {
        int error = 0;
        const long filled = pipe->Fill(from.Handle, error);
        if (filled < 0) {
            stock.Give(std::move(pipe));
            if (platform::IsWouldBlock(error)) {
                from.Readable = false; // the loop reports what comes later
            } else if (error == EINVAL || error == ENOSYS) {
                FSplice = false; // not for this socket: copy
                Pump(ADir);
            } else {
                Fail(std::make_exception_ptr(EIdSocketError(error)));
            }
            return;
        }
        FLastActivity = TClock::now();
        if (filled == 0) {
            stock.Give(std::move(pipe));
            EndOfStream(ADir);
            return;
        }
        Count(ADir, static_cast<std::size_t>(filled));
        Passed();
        // A fill that took less than it could may still have stopped at the
        // pipe's room rather than at the socket's end: only the next one
        // tells, so the direction goes on until a fill finds nothing.
        if (!DrainPipe(ADir, pipe))
            return;
    }
    stock.Give(std::move(pipe));
    PumpLater(ADir);
}

// Moves what APipe holds to ADir's receiver. False when the direction must
// stop here: the connection failed, or the receiver is slow and the pipe,
// with what it has not taken, waits in the receiver's side until the loop
// reports room.
bool TIdTCPRelay::DrainPipe(TDirection& ADir, std::unique_ptr<TIdRelayPipe>& APipe) {
    TSide& to = ADir.To;
    while (APipe->Held() > 0) {
        int error = 0;
        const long n = APipe->Drain(to.Handle, error);
        if (n >= 0)
            continue; // 0: the pipe is empty after all
        if (!platform::IsWouldBlock(error)) {
            Fail(std::make_exception_ptr(EIdSocketError(error)));
            return false;
        }
        to.Pipe = std::move(APipe);
        to.Writing = true;
        return false;
    }
    return true;
}
