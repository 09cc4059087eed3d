/*
 * Moves bytes through one socket: a read takes what is there without waiting, while a write or a
 * connect waits in slices and looks at FInterrupted between them. The client part resolves its
 * host and hands one socket per address to Adopt until a connect succeeds. Received bytes then
 * gather in FInputBuffer until ExtractToBytes takes them. The buffer and the end-of-stream flags
 * belong to the owning thread, but changes to FSocket go through the handle lock, because
 * Interrupt reads it from another thread.
 */
#include "portmap/IdTCPConnection.h"
#include "portmap/IdConnectAttempts.h"
#include "portmap/IdResolver.h"

#include <chrono>

namespace {

// A pass stops taking in after this much, so one fast sender cannot keep a
// pass reading forever; the rest stays in the socket for the next pass.
constexpr std::size_t MaxBytesPerPass = 8 * TIdTCPConnection::RecvBufferSize;

} // namespace

TIdTCPConnection::~TIdTCPConnection() {
    const auto lock = HandleLock();
    CloseSocketLocked();
}

bool TIdTCPConnection::Connected() const {
    // Queued bytes keep this true after the socket has closed or the peer has ended, so a caller
    // can still forward the rest.
    return !FInputBuffer.empty() || (FSocket != platform::InvalidSocket && !FClosedByPeer);
}

void TIdTCPConnection::ExtractToBytes(TIdBytes& ABytes) {
    // Clearing first means the swap leaves the input buffer empty instead of handing it the
    // caller's old bytes.
    ABytes.clear();
    ABytes.swap(FInputBuffer);
}

void TIdTCPConnection::CheckForDataOnSource() {
    if (FSocket == platform::InvalidSocket || FClosedByPeer)
        return;
    std::size_t taken = 0;
    // Checked between reads: 8 full reads of 32768 bytes reach 262144 and end the pass.
    while (taken < MaxBytesPerPass) {
        const std::size_t old = FInputBuffer.size();
        FInputBuffer.resize(old + RecvBufferSize);
        int error = 0;
        const long n = platform::Receive(FSocket, FInputBuffer.data() + old, RecvBufferSize, error);
        // Cuts the buffer back to what arrived: after 100 bytes it ends at old + 100. On an end of
        // stream or an error it returns to old before anything is thrown, so unused room never
        // counts as data.
        FInputBuffer.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
        if (n > 0) {
            taken += static_cast<std::size_t>(n);
            if (static_cast<std::size_t>(n) < RecvBufferSize)
                return; // drained
            continue;
        }
        if (n == 0) {
            FClosedByPeer = true;
            return;
        }
        if (platform::IsWouldBlock(error))
            return;
        throw EIdSocketError(error);
    }
}

void TIdTCPConnection::CheckForDisconnect() const {
    if ((FClosedByPeer || FSocket == platform::InvalidSocket) && FInputBuffer.empty())
        throw EIdConnClosedGracefully();
}

void TIdTCPConnection::Write(const TIdBytes& ABytes) {
    if (FSocket == platform::InvalidSocket || FSendShutDown)
        throw EIdConnClosedGracefully();
    std::size_t done = 0;
    while (done < ABytes.size()) {
        int error = 0;
        const long n = platform::Send(FSocket, ABytes.data() + done, ABytes.size() - done, error);
        if (n > 0) {
            // A send may take only a part: if 60 of 100 bytes go out, the next call starts at
            // offset 60 with 40 left.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && !platform::IsWouldBlock(error))
            throw EIdSocketError(error);
        bool ready = false;
        int rc = 0;
        // An rc of 0 means the slice ran out with the socket still full, so the interrupt flag is
        // read again before the next wait.
        while (rc == 0) {
            if (FInterrupted)
                throw EIdConnClosedGracefully();
            rc = platform::WaitSockets(&FSocket, &ready, 1, true, platform::InterruptibleWaitMs(), error);
        }
        if (rc < 0)
            throw EIdSocketError(error);
    }
}

void TIdTCPConnection::ShutdownSend() {
    if (FSocket != platform::InvalidSocket && !FSendShutDown) {
        platform::ShutdownSend(FSocket);
        FSendShutDown = true;
    }
}

void TIdTCPConnection::Disconnect() {
    const auto lock = HandleLock();
    if (FSocket == platform::InvalidSocket)
        return;
    if (!FSendShutDown)
        platform::ShutdownSend(FSocket);
    CloseSocketLocked();
}

void TIdTCPConnection::Interrupt() {
    // Takes FHandleLock directly, since HandleLock may give an empty lock. Adopt tests the flag
    // under the same mutex, so either this call sees the new socket or Adopt sees the flag.
    std::lock_guard lock(FHandleLock);
    FInterrupted = true;
    if (FSocket != platform::InvalidSocket)
        platform::ShutdownSocket(FSocket);
}

void TIdTCPConnection::Adopt(platform::TSocket ASocket) {
    const auto lock = HandleLock();
    CloseSocketLocked();
    FSocket = ASocket;
    FClosedByPeer = false;
    FSendShutDown = false;
    // Nothing resets FInterrupted, so a socket adopted after an Interrupt is shut down at once.
    if (FInterrupted && FSocket != platform::InvalidSocket)
        platform::ShutdownSocket(FSocket);
}

void TIdTCPConnection::Forget() {
    const auto lock = HandleLock();
    FSocket = platform::InvalidSocket;
}

void TIdTCPConnection::CloseSocketLocked() {
    if (FSocket != platform::InvalidSocket) {
        platform::CloseSocket(FSocket);
        FSocket = platform::InvalidSocket;
    }
}

void TIdTCPClient::Connect() {
    if (FHost.empty())
        throw EIdHostRequired();
    if (FPort == 0)
        throw EIdPortRequired();
    TIdConnectAttempts attempts;
    // Shared with every connect to the same name at the same time, and kept
    // for a moment, so a burst of clients costs one lookup.
    attempts.Start(TIdResolver::Shared().ResolveNow(FHost), FPort);
    platform::TSocketAddress address;
    // Each address gets the whole ConnectTimeout: at 5000 ms, three silent addresses take about 15
    // seconds. A failed socket stays adopted until the next Adopt closes it.
    while (attempts.Next(address)) {
        try {
            ConnectTo(address);
            return;
        } catch (...) {
            // An interrupt ends the whole connect; otherwise the loop would go on to the next
            // address.
            if (Interrupted())
                throw;
            attempts.Failed(std::current_exception());
        }
    }
    std::rethrow_exception(attempts.LastFailure());
}

void TIdTCPClient::ConnectTo(const platform::TSocketAddress& AAddress) {
    const platform::TSocket socket = OpenSocketFor(AAddress);
    Adopt(socket); // from here an Interrupt shuts this socket down
    bool inProgress = false;
    int error = platform::StartConnect(socket, AAddress, inProgress);
    if (error != 0)
        throw EIdSocketError(error);
    if (!inProgress)
        return;
    // Wait in slices so that an interrupt is seen even where shutting down a
    // connecting socket does not wake the wait.
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(FConnectTimeout > 0 ? FConnectTimeout : 0);
    constexpr int SliceMs = 250;
    for (;;) {
        if (Interrupted())
            throw EIdSocketError(platform::ErrorConnectionRefused());
        int slice = SliceMs;
        if (FConnectTimeout > 0) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                throw EIdConnectTimeout();
            // With a timeout of 600 ms the waits are about 250, 250 and 100 ms. Less than a whole
            // millisecond left is cut to 0 and counts as timed out.
            slice = static_cast<int>(std::min<long long>(left, SliceMs));
        }
        bool ready = false;
        const int rc = platform::WaitSockets(&socket, &ready, 1, true, slice, error);
        if (rc < 0)
            throw EIdSocketError(error);
        if (rc > 0) {
            // A ready socket has finished connecting, but it may have failed; this result tells
            // which.
            error = platform::ConnectResult(socket);
            if (error != 0)
                throw EIdSocketError(error);
            if (Interrupted())
                throw EIdSocketError(platform::ErrorConnectionRefused());
            return;
        }
    }
}
