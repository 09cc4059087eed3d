// How a relay connects and moves bytes on Linux: with the system's
// non-blocking calls of our own where Asio would add system calls, Asio's
// loop only waiting.
#include "portmap/IdTCPRelay.h"

#include "portmap/IdEventLoopResources.h"
#include "portmap/IdSplicePipe.h"

namespace {

using TTcp = asio::ip::tcp;

// A relayed block up to this size keeps its memory for the next one; a larger
// one is given back, so an idle connection holds no large block.
constexpr std::size_t KeptBlock = 1024;
// Reads of one direction before the other connections of the loop get their
// turn, so one fast sender cannot hold a loop.
constexpr int ChunksPerTurn = 8;

} // namespace

// Started here and finished by a wait for writability: Asio's own connect
// would add a mode change and a poll per connection.
void TIdTCPRelay::BeginConnect(platform::TSocket ASocket, const platform::TSocketAddress& AAddress) {
    bool inProgress = false;
    const platform::TSocketAddress& address = AAddress;
    int error = platform::StartConnect(ASocket, address, inProgress);
    // On the same host the handshake is over by the time the connect call
    // returns: asking once more spares the wait for writability, which costs
    // a call to arm and a turn of the loop. Elsewhere it costs one call.
    if (error == 0 && inProgress)
        error = platform::CheckConnect(ASocket, address, inProgress);
    if (error != 0)
        throw EIdSocketError(error);
    if (!inProgress) {
        Connected();
        return;
    }
    FOutbound.Socket.async_wait(TTcp::socket::wait_write, [self = shared_from_this(),
                                                           attempt = FAttempts.Attempt()](const asio::error_code&) {
        if (self->FState != stConnecting || attempt != self->FAttempts.Attempt())
            return;
        const int result = platform::ConnectResult(self->FOutbound.Connection->Socket());
        if (result != 0)
            self->AttemptFailed(std::make_exception_ptr(EIdSocketError(result)));
        else
            self->Connected();
    });
}

void TIdTCPRelay::StartRelaying() {
    FSplice = !FObservesData && RelaySplicing();
    // A receive tries the socket at once before it waits.
    Receive(FUp);
    Receive(FDown);
}

// Hands one block read from ADir's sender on: to a data handler first when
// there is one, then to the receiver's socket. False when the direction must
// stop here: the connection failed, or the receiver is slow and takes the
// rest later.
bool TIdTCPRelay::Forward(TDirection& ADir, const std::uint8_t* ABlock, std::size_t ASize) {
    Count(ADir, ASize);
    TIdBytes& data = FContext.NetData();
    if (FObservesData) {
        data.assign(ABlock, ABlock + ASize);
        if (!NotifyData(ADir))
            return false;
        ABlock = data.data(); // a handler may have replaced the block
        ASize = data.size();
    }
    const platform::TSocket to = ADir.To.Connection->Socket();
    std::size_t sent = 0;
    while (sent < ASize) {
        int error = 0;
        const long n = platform::Send(to, ABlock + sent, ASize - sent, error);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && !platform::IsWouldBlock(error)) {
            Fail(std::make_exception_ptr(EIdSocketError(error)));
            return false;
        }
        // The receiver is slow: keep the rest and stop reading this
        // direction until it has taken it.
        ADir.To.Pending.assign(ABlock + sent, ABlock + ASize);
        ReleaseMemory(data);
        Passed();
        WritePending(ADir);
        return false;
    }
    data.clear();
    if (data.capacity() > KeptBlock)
        ReleaseMemory(data);
    Passed();
    return true;
}

// Moves bytes along ADir until its sender has nothing more, its receiver
// cannot take more, or the direction's turn is over.
void TIdTCPRelay::Pump(TDirection& ADir) {
    if (FState != stRelaying || ADir.To.Writing || ADir.From.Connection->ClosedByPeer())
        return;
    if (FSplice) {
        Splice(ADir);
        return;
    }
    const platform::TSocket from = ADir.From.Connection->Socket();
    // Large reads land in the loop's own buffer: only a slow receiver makes
    // a connection keep any of it.
    std::uint8_t* const buffer = LoopReadBuffer();
    for (int turn = 0; turn < ChunksPerTurn; ++turn) {
        int error = 0;
        const long received = platform::Receive(from, buffer, LoopReadChunk, error);
        if (received < 0) {
            if (!platform::IsWouldBlock(error)) {
                Fail(std::make_exception_ptr(EIdSocketError(error)));
                return;
            }
            // Idle: the connection keeps no buffer while it waits.
            ReleaseMemory(FContext.NetData());
            Receive(ADir);
            return;
        }
        FLastActivity = TClock::now();
        if (received == 0) {
            EndOfStream(ADir);
            return;
        }
        if (!Forward(ADir, buffer, static_cast<std::size_t>(received)))
            return;
        if (static_cast<std::size_t>(received) < LoopReadChunk) {
            // The socket had no more: any later bytes complete the receive.
            Receive(ADir);
            return;
        }
    }
    PumpLater(ADir);
}

// Waits for the sender's next bytes with a receive into the direction's small
// buffer of its own rather than a wait for readability: Asio re-arms the
// system's registration for every such wait, one system call more per
// message, and a receive needs none when the last one emptied the socket.
// A message that fits is forwarded from there; a larger one goes on in Pump.
void TIdTCPRelay::Receive(TDirection& ADir) {
    ADir.From.Socket.async_receive(asio::buffer(ADir.From.Small), [self = shared_from_this(), &ADir](
                                                                      const asio::error_code& AError,
                                                                      std::size_t AReceived) {
        if (self->FState != stRelaying || AError == asio::error::operation_aborted)
            return;
        if (!self->Received(ADir, AError) || !self->Forward(ADir, ADir.From.Small.data(), AReceived))
            return;
        if (AReceived == ADir.From.Small.size())
            self->Pump(ADir); // more may wait
        else
            self->Receive(ADir);
    });
}
