#pragma once
// A TCP connection with its queue of received bytes not yet forwarded, and the
// client that opens one to a host and port.
//
// Threading: one thread (the connection's) reads, writes, and closes. Another
// thread may only call Interrupt, which shuts the socket down so that a wait,
// read or write of the owning thread returns; the socket is closed by the
// owner alone, so its descriptor is never reused under the owner's feet.

#include "portmap/IdConnectionMemory.h"
#include "portmap/IdGlobal.h"

#include <atomic>
#include <mutex>

class TIdTCPConnection {
public:
    // Largest single read; what one pass takes in is a few of these at most.
    static constexpr std::size_t RecvBufferSize = 32768;

    TIdTCPConnection() = default;
    virtual ~TIdTCPConnection();
    TIdTCPConnection(const TIdTCPConnection&) = delete;
    TIdTCPConnection& operator=(const TIdTCPConnection&) = delete;

    platform::TSocket Socket() const { return FSocket; }
    // The socket is open and its peer has not ended its stream, or received
    // bytes still wait in the input buffer.
    bool Connected() const;
    bool ClosedByPeer() const { return FClosedByPeer; }
    bool InputBufferIsEmpty() const { return FInputBuffer.empty(); }
    // Moves the whole input buffer into ABytes (replacing its content).
    void ExtractToBytes(TIdBytes& ABytes);

    // Takes in, without waiting, what the socket holds. End of stream marks the
    // connection closed by its peer; a socket error raises EIdSocketError.
    void CheckForDataOnSource();
    // Raises EIdConnClosedGracefully when the peer has ended its stream (or
    // the socket is closed) and nothing waits in the input buffer.
    void CheckForDisconnect() const;
    // Hands every byte to the socket, waiting while it is full. Raises
    // EIdConnClosedGracefully on a closed connection, EIdSocketError on failure.
    void Write(const TIdBytes& ABytes);
    // Tells the peer no more bytes will come; receiving goes on.
    void ShutdownSend();
    bool SendShutDown() const { return FSendShutDown; }
    // Orderly end of stream to the peer, then the socket is closed.
    void Disconnect();
    // From any thread: makes blocked calls of the owner return.
    void Interrupt();
    bool Interrupted() const { return FInterrupted.load(); }

    void Adopt(platform::TSocket ASocket);
    // For an owner that waits on the socket with an event loop: the loop's
    // socket object closes the descriptor, so the connection lets go of it
    // without closing (and reads as closed from then on).
    void Forget();
    // The owner read the peer's end of stream itself.
    void MarkClosedByPeer() { FClosedByPeer = true; }
    // Before the first Adopt, for an owner that no other thread interrupts
    // (an event loop, which ends its connections on its own thread): the
    // socket is then taken and let go without the lock.
    void SetOwnerOnly() { FOwnerOnly = true; }

protected:
    void CloseSocketLocked();

private:
    // The handle lock, unless the owner alone touches the socket.
    std::unique_lock<std::mutex> HandleLock() {
        return FOwnerOnly ? std::unique_lock<std::mutex>() : std::unique_lock<std::mutex>(FHandleLock);
    }

    mutable std::mutex FHandleLock; // guards FSocket against Interrupt
    bool FOwnerOnly = false;
    platform::TSocket FSocket = platform::InvalidSocket;
    TIdBytes FInputBuffer;
    bool FClosedByPeer = false;
    bool FSendShutDown = false;
    std::atomic<bool> FInterrupted{false};
};

// ConnectTimeout: -1 or 0 mean no limit of our own (the system's); a positive
// value limits each attempt to that many milliseconds ("Connect timed out.").
class TIdTCPClient : public TIdTCPConnection, public TIdConnectionObject {
public:
    const std::string& Host() const { return FHost; }
    void SetHost(const std::string& AValue) { FHost = AValue; }
    std::uint16_t Port() const { return FPort; }
    void SetPort(std::uint16_t AValue) { FPort = AValue; }
    int ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int AValue) { FConnectTimeout = AValue; }
    // Validates host and port, resolves the host, connects to the first of its
    // addresses that answers (TIdConnectAttempts). An Interrupt while
    // connecting ends the attempt at once with a socket error.
    void Connect();

private:
    void ConnectTo(const platform::TSocketAddress& AAddress);

    std::string FHost;
    std::uint16_t FPort = 0;
    int FConnectTimeout = -1;
};
