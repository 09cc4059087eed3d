#include "portmap/IdTCPEventServer.h"
#include "portmap/IdResolver.h"

#include <asio/post.hpp>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <asio/thread_pool.hpp>
#include <asio/write.hpp>

#include <array>
#include <chrono>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

namespace {

using TTcp = asio::ip::tcp;
using TClock = std::chrono::steady_clock;

// One read takes at most this much, into the loop's own buffer. A busy
// direction holds at most one such block of its own, and only while its
// receiver is slower than its sender; an idle connection holds none.
constexpr std::size_t ReadChunk = 128 * 1024;
// A relayed block up to this size keeps its memory for the next one; a larger
// one is given back, so an idle connection holds no large block.
constexpr std::size_t KeptBlock = 1024;
// Reads of one direction before the other connections of the loop get their
// turn, so one fast sender cannot hold a loop.
constexpr int ChunksPerTurn = 8;
// Clients taken off the queue before the loop's other work gets its turn.
constexpr int AcceptBurst = 64;
// After an accepting failure that the descriptor reserve could not absorb the
// listening socket stays readable: back off briefly instead of spinning on it.
constexpr auto AcceptRetry = std::chrono::milliseconds(50);

TTcp::socket::native_handle_type NativeOf(platform::TSocket ASocket) {
    return static_cast<TTcp::socket::native_handle_type>(ASocket);
}

// Hands a descriptor this process opened itself, non-blocking and never
// duplicated (an accepted client, an outbound connection), to an Asio socket.
// Asio assumes of any descriptor handed to it that it may be blocking and may
// be shared: it would set the mode once more, and take the descriptor out of
// the loop's wait before closing it, where the close does that by itself.
// Telling it otherwise saves four system calls of the twenty or so a relayed
// connection costs. Windows keeps Asio's own view: the completion port needs
// none of these calls.
class TOwnSocket : public TTcp::socket {
public:
    static void Adopt(TTcp::socket& ASocket, platform::TSocket AHandle, asio::error_code& AError) {
        ASocket.assign(TTcp::v4(), NativeOf(AHandle), AError);
#ifndef _WIN32
        if (AError)
            return;
        namespace ops = asio::detail::socket_ops;
        auto& state = (ASocket.*(&TOwnSocket::impl_)).get_implementation().state_;
        state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
#endif
    }
};

void ReleaseMemory(TIdBytes& ABytes) {
    TIdBytes().swap(ABytes);
}

#ifdef __linux__
// What one spliced move asks of a pipe: its room, where the system grants it.
constexpr std::size_t SpliceRoom = 256 * 1024;

// The loop's pipes for spliced relaying that hold no bytes. A direction takes
// one for its turn and gives it back empty, so a loop needs about one however
// many connections it serves; only a direction whose receiver is slow keeps
// one, with the bytes in it, until the receiver has taken them.
class TPipeStock {
public:
    static constexpr std::size_t Kept = 4;
    // A pipe, or null when none could be opened.
    static std::unique_ptr<platform::TSplicePipe> Take() {
        auto& stock = OfThisLoop();
        if (!stock.empty()) {
            auto pipe = std::move(stock.back());
            stock.pop_back();
            return pipe;
        }
        auto pipe = std::make_unique<platform::TSplicePipe>();
        int error = 0;
        if (!pipe->Open(SpliceRoom, error))
            return nullptr;
        return pipe;
    }
    // APipe must be empty: bytes left in a pipe would reach another connection.
    static void Give(std::unique_ptr<platform::TSplicePipe> APipe) {
        auto& stock = OfThisLoop();
        if (stock.size() < Kept)
            stock.push_back(std::move(APipe));
    }

private:
    static std::vector<std::unique_ptr<platform::TSplicePipe>>& OfThisLoop() {
        thread_local std::vector<std::unique_ptr<platform::TSplicePipe>> stock;
        return stock;
    }
};
#endif

// The allocator keeps what a burst of connections freed for later use, so a
// process that once held many connections would stay at that size. When a
// loop that held many has dropped to a quarter of them, what is free goes
// back to the system.
class TBurstMemory {
public:
    static constexpr std::size_t TrimAfter = 1024;
    static void Started() {
        TBurstMemory& self = OfThisLoop();
        if (++self.FLive > self.FPeak)
            self.FPeak = self.FLive;
    }
    static void Ended() {
        TBurstMemory& self = OfThisLoop();
        --self.FLive;
        if (self.FPeak >= TrimAfter && self.FLive <= self.FPeak / 4) {
            self.FPeak = self.FLive;
#ifdef __GLIBC__
            malloc_trim(0);
#endif
        }
    }

private:
    static TBurstMemory& OfThisLoop() {
        thread_local TBurstMemory memory;
        return memory;
    }
    std::size_t FLive = 0; // connections of this loop
    std::size_t FPeak = 0; // most since the last trim
};

} // namespace

// ---------------------------------------------------------------------------

class TIdEventAcceptor : public std::enable_shared_from_this<TIdEventAcceptor> {
public:
    // Takes ownership of ADuplicate, even when it raises.
    TIdEventAcceptor(TIdEventServing& AServing, std::size_t ALoop, TIdListenerThread& AListener,
                     platform::TSocket ADuplicate)
        : FServing(AServing), FLoopIndex(ALoop), FLoop(TIdIOEngine::Instance().Loop(ALoop)), FListener(AListener),
          FSocket(FLoop), FBackOff(FLoop) {
        // A binding to one address knows every client's local end already;
        // only a binding to every address has to ask the system per client.
        std::uint32_t address = 0;
        if (platform::ParseIPv4(AListener.Binding().IP(), address) && address != 0)
            FLocalIP = platform::FormatIPv4(address);
        asio::error_code error;
        FSocket.assign(TTcp::v4(), NativeOf(ADuplicate), error);
        if (error) {
            platform::CloseSocket(ADuplicate);
            throw EIdSocketError(error.value());
        }
    }

    asio::io_context& Loop() { return FLoop; }
    std::size_t LoopIndex() const { return FLoopIndex; }
    TIdListenerThread& Listener() { return FListener; }
    // The local address of every client when the binding has one; else empty.
    const std::string& LocalIP() const { return FLocalIP; }

    // The acceptor's loop thread, both.
    void Start() { AcceptSome(); }
    void Close() {
        FClosed = true;
        FBackOff.cancel();
        asio::error_code ignored;
        FSocket.close(ignored);
    }

private:
#ifdef _WIN32
    // Windows waits for a client with the system's own accept operation: a
    // wait for readability there would be a receive on the listening socket.
    void AcceptSome() {
        FSocket.async_accept(FPeer, [self = shared_from_this()](const asio::error_code& AError,
                                                                TTcp::socket AClient) {
            if (self->FClosed)
                return;
            if (AError) {
                self->FListener.Report(EIdSocketError(AError.value()));
                self->BackOff();
                return;
            }
            platform::TSocketAddress peer;
            const auto bytes = self->FPeer.address().to_v4().to_bytes();
            std::memcpy(&peer.Address, bytes.data(), bytes.size());
            peer.Port = self->FPeer.port();
            self->FServing.Accepted(*self, std::move(AClient), peer, self->FLoopIndex);
            self->AcceptSome();
        });
    }
    TTcp::endpoint FPeer;
#else
    void WaitReadable() {
        FSocket.async_wait(TTcp::acceptor::wait_read, [self = shared_from_this()](const asio::error_code&) {
            if (!self->FClosed)
                self->AcceptSome();
        });
    }

    void AcceptSome() {
        const platform::TSocket listener = static_cast<platform::TSocket>(FSocket.native_handle());
        for (int taken = 0; taken < AcceptBurst; ++taken) {
            platform::TSocketAddress peer;
            int error = 0;
            platform::TSocket client = TIdDescriptorReserve::Instance().Accept(listener, peer, error);
            if (client == platform::InvalidSocket && platform::IsResourceShortage(error)) {
                const auto shortage = FListener.RefuseForShortage(listener, error, client, peer);
                if (shortage == TIdListenerThread::shRefused)
                    continue;
                if (shortage == TIdListenerThread::shNoneWaiting) {
                    WaitReadable();
                    return;
                }
            }
            if (client != platform::InvalidSocket) {
                // Served here unless another loop has fewer connections: a
                // lone client costs no hand-off, and a crowd is spread.
                TIdIOEngine& engine = TIdIOEngine::Instance();
                const std::size_t loop = engine.LeastBusy(FLoopIndex);
                TTcp::socket socket(engine.Loop(loop));
                asio::error_code failure;
                TOwnSocket::Adopt(socket, client, failure);
                if (failure) {
                    platform::CloseSocket(client);
                    FListener.Report(EIdSocketError(failure.value()));
                    continue;
                }
                FServing.Accepted(*this, std::move(socket), peer, loop);
                continue;
            }
            if (platform::IsWouldBlock(error)) {
                WaitReadable();
                return;
            }
            FListener.Report(EIdSocketError(error));
            BackOff();
            return;
        }
        // More may wait. Waiting again (rather than coming straight back)
        // lets the loop first take in what its connections have to report:
        // a burst of clients must not outrun the completion of their own
        // outbound connects, which count against the pending limit until
        // the loop has seen them. Arming the wait reports a listening socket
        // that is still readable at once.
        WaitReadable();
    }
#endif

    void BackOff() {
        FBackOff.expires_after(AcceptRetry);
        FBackOff.async_wait([self = shared_from_this()](const asio::error_code&) {
            if (!self->FClosed)
                self->AcceptSome();
        });
    }

    TIdEventServing& FServing;
    const std::size_t FLoopIndex;
    asio::io_context& FLoop;
    TIdListenerThread& FListener;
    TTcp::acceptor FSocket;
    asio::steady_timer FBackOff;
    std::string FLocalIP;
    bool FClosed = false;
};

// ---------------------------------------------------------------------------

// The deadlines of one loop's connections (a connect's time-out, a half-closed
// connection's idle bound) are checked by one timer that ticks only while some
// connection has one. A timer of their own would cost each connection two
// system calls to arm and cancel it, for bounds of seconds that a tick's
// lateness does not matter to.
class TIdDeadlineSweep {
public:
    static constexpr auto Tick = std::chrono::milliseconds(100);

    // The calling loop thread's own sweep.
    static TIdDeadlineSweep& OfThisLoop(asio::io_context& ALoop) {
        thread_local std::unique_ptr<TIdDeadlineSweep> sweep;
        if (!sweep)
            sweep.reset(new TIdDeadlineSweep(ALoop));
        return *sweep;
    }

    using TEntry = std::list<TIdTCPRelay*>::iterator;
    TEntry Watch(TIdTCPRelay* ARelay) {
        const TEntry entry = FWatched.insert(FWatched.end(), ARelay);
        if (!FArmed) {
            FArmed = true;
            FTimer.expires_after(Tick);
            FTimer.async_wait([this](const asio::error_code&) { Sweep(); });
        }
        return entry;
    }
    void Unwatch(TEntry AEntry) { FWatched.erase(AEntry); }

private:
    explicit TIdDeadlineSweep(asio::io_context& ALoop) : FTimer(ALoop) {}
    void Sweep();
    asio::steady_timer FTimer;
    std::list<TIdTCPRelay*> FWatched;
    bool FArmed = false;
};

class TIdTCPRelay : public std::enable_shared_from_this<TIdTCPRelay> {
public:
    // AClient holds the descriptor the context's connection has adopted.
    TIdTCPRelay(TIdEventServing& AServing, std::size_t ALoop, std::unique_ptr<TIdContext> AContext,
                TTcp::socket&& AClient)
        : FServing(AServing), FServer(AServing.FServer), FLoopIndex(ALoop), FLoop(TIdIOEngine::Instance().Loop(ALoop)),
          FContextOwner(std::move(AContext)), FContext(static_cast<TIdMappedPortContext&>(*FContextOwner)),
          FClient(std::move(AClient)), FOutbound(FLoop) {
        FClient.Connection = &FContext.Connection();
        FClient.Assigned = true;
    }

    asio::io_context& Loop() { return FLoop; }
    std::size_t LoopIndex() const { return FLoopIndex; }
    std::list<std::shared_ptr<TIdTCPRelay>>::iterator Entry; // in the serving's set, under its lock

    // Loop thread: the connection's whole life from here on.
    void Start();
    // Loop thread: deactivation ends the connection.
    void Stop() {
        if (FState == stEnded)
            return;
        FContext.FStopped = true;
        FinishGracefully();
    }

private:
    // One end of the relay: its socket, and the bytes for it that its socket
    // has not taken yet.
    struct TSide {
        explicit TSide(asio::io_context& ALoop) : Socket(ALoop) {}
        explicit TSide(TTcp::socket&& ASocket) : Socket(std::move(ASocket)) {}
        TTcp::socket Socket;
        TIdTCPConnection* Connection = nullptr;
        TIdBytes Pending;
        bool Writing = false;  // Pending is being written
        bool Assigned = false; // Socket holds the connection's descriptor
#ifdef _WIN32
        bool Reading = false;                   // a read into Buffer is in flight
        std::unique_ptr<std::uint8_t[]> Buffer; // made at the first read
#else
        std::array<std::uint8_t, 512> Small;    // what a receive waits with
#endif
#ifdef __linux__
        std::unique_ptr<platform::TSplicePipe> Pipe; // bytes for Socket it has not taken yet
        std::size_t InPipe = 0;                      // how many
#endif
    };
    enum TState { stStarting, stConnecting, stRelaying, stEnded };

    static void Assign(TSide& ASide, platform::TSocket AHandle) {
        asio::error_code error;
        TOwnSocket::Adopt(ASide.Socket, AHandle, error);
        if (error)
            throw EIdSocketError(error.value());
        ASide.Assigned = true;
    }

    void ConnectTo(std::uint32_t AAddress);
    void Connected();
    void ConnectFailed(std::exception_ptr AFailure, bool AConnecting);
    void Pump(TSide& AFrom, TSide& ATo);
    void Receive(TSide& AFrom, TSide& ATo);
#ifdef __linux__
    void Splice(TSide& AFrom, TSide& ATo);
    bool DrainPipe(TSide& AFrom, TSide& ATo, std::unique_ptr<platform::TSplicePipe>& APipe, std::size_t AHeld);
#endif
    bool Received(TSide& AFrom, const asio::error_code& AError);
    bool NotifyData(TSide& AFrom);
    bool Forward(TSide& AFrom, TSide& ATo, const std::uint8_t* ABlock, std::size_t ASize);
    void WritePending(TSide& ATo, TSide& AFrom);
    void PumpLater(TSide& AFrom);
    void Taken(TSide& AFrom, TSide& ATo);
    void Progress();
    void Watch(TClock::time_point ADeadline);
    void Unwatch();
    // The sweep's tick: ends the connection when its deadline has passed.
    friend class TIdDeadlineSweep;
    void CheckDeadline(TClock::time_point ANow);
    void Fail(std::exception_ptr AFailure) { Finish(AFailure); }
    void Finish(std::exception_ptr AFailure);
    // The orderly end, the usual one: no exception is thrown to report it.
    void FinishGracefully();
    // Reports AFailure, or else a failure of the disconnect handler.
    void End(const std::exception* AFailure);
    void CloseSide(TSide& ASide, bool AOrderly);
    void EndPending() { FServer.EndPending(FContext); }

    TIdEventServing& FServing;
    TIdMappedPortTCP& FServer;
    const std::size_t FLoopIndex;
    asio::io_context& FLoop;
    std::unique_ptr<TIdContext> FContextOwner; // released when the connection ends
    TIdMappedPortContext& FContext;            // valid while FState != stEnded
    TSide FClient, FOutbound;
    TIdDeadlineSweep* FSweep = nullptr; // the loop's, from Start on
    TIdDeadlineSweep::TEntry FSweepEntry;
    bool FWatched = false;
    TClock::time_point FConnectDeadline;
    TState FState = stStarting;
    std::atomic<bool> FEnded{false}; // FState is stEnded, for the lookup threads
    bool FOutboundDisconnected = false;
    const bool FObservesData = FServer.ObservesData();
#ifdef __linux__
    // Bytes no handler sees go from socket to socket through a pipe; false
    // once the system refused that, and bytes are copied instead.
    bool FSplice = !FObservesData;
#endif
    TClock::time_point FLastActivity = TClock::now();
};

void TIdTCPRelay::Start() {
    FSweep = &TIdDeadlineSweep::OfThisLoop(FLoop);
    TBurstMemory::Started();
    try {
        FServer.NotifyBeforeConnect(FContext);
        std::lock_guard lock(FContext.FOutboundLock);
        FContext.FOutboundClient = std::make_unique<TIdTCPClient>();
    } catch (...) {
        Finish(std::current_exception());
        return;
    }
    TIdTCPClient& outbound = *FContext.FOutboundClient;
    FOutbound.Connection = &outbound;
    try {
        outbound.SetPort(FServer.MappedPort());
        outbound.SetHost(FServer.MappedHost());
        FServer.NotifyConnect(FContext);
        outbound.SetConnectTimeout(FContext.ConnectTimeOut());
    } catch (...) {
        ConnectFailed(std::current_exception(), false);
        return;
    }
    FState = stConnecting;
    try {
        if (outbound.Host().empty())
            throw EIdHostRequired();
        if (outbound.Port() == 0)
            throw EIdPortRequired();
        if (outbound.ConnectTimeout() > 0) {
            FConnectDeadline = TClock::now() + std::chrono::milliseconds(outbound.ConnectTimeout());
            Watch(FConnectDeadline);
        }
        if (ResolvesWithoutLookup(outbound.Host())) {
            ConnectTo(ResolveIPv4Host(outbound.Host()));
            return;
        }
        // Off the loop, shared with every client waiting for the same name;
        // not looked up at all once this client has gone.
        auto wanted = [self = shared_from_this()] { return !self->FEnded.load(std::memory_order_relaxed); };
        TIdResolver::Shared().Resolve(outbound.Host(), std::move(wanted), [self = shared_from_this()](
                                                                                std::uint32_t address,
                                                                                std::exception_ptr failure) {
            asio::post(self->FLoop, [self, address, failure] {
                if (self->FState != stConnecting)
                    return;
                if (failure) {
                    self->ConnectFailed(failure, true);
                    return;
                }
                try {
                    self->ConnectTo(address);
                } catch (...) {
                    self->ConnectFailed(std::current_exception(), true);
                }
            });
        });
    } catch (...) {
        ConnectFailed(std::current_exception(), true);
    }
}

void TIdTCPRelay::ConnectTo(std::uint32_t AAddress) {
    int error = 0;
    const platform::TSocket socket = platform::OpenSocket(false, error);
    if (socket == platform::InvalidSocket)
        throw EIdSocketError(error);
    FOutbound.Connection->Adopt(socket);
    Assign(FOutbound, socket);
#ifdef _WIN32
    // Only the system's own overlapped operations touch the socket on
    // Windows, and Wine fails them at once on a non-blocking socket.
    asio::error_code ignored;
    FOutbound.Socket.non_blocking(false, ignored);
#endif
    asio::ip::address_v4::bytes_type bytes;
    std::memcpy(bytes.data(), &AAddress, bytes.size()); // already in network order
    const TTcp::endpoint endpoint(asio::ip::address_v4(bytes), FContext.OutboundClient()->Port());
#ifdef _WIN32
    // A failed connect does not make a socket writable on Windows: the
    // system's own connect operation reports both outcomes.
    FOutbound.Socket.async_connect(endpoint, [self = shared_from_this()](const asio::error_code& AError) {
        if (self->FState != stConnecting)
            return;
        if (AError)
            self->ConnectFailed(std::make_exception_ptr(EIdSocketError(AError.value())), true);
        else
            self->Connected();
    });
#else
    (void)endpoint;
    // Started here and finished by a wait for writability: Asio's own connect
    // would add a mode change and a poll per connection.
    bool inProgress = false;
    const platform::TSocketAddress address{AAddress, FContext.OutboundClient()->Port()};
    error = platform::StartConnect(socket, address, inProgress);
    // On the same host the handshake is over by the time the connect call
    // returns: asking once more spares the wait for writability, which costs
    // a call to arm and a turn of the loop. Elsewhere it costs one call.
    if (error == 0 && inProgress)
        error = platform::CheckConnect(socket, address, inProgress);
    if (error != 0)
        throw EIdSocketError(error);
    if (!inProgress) {
        Connected();
        return;
    }
    FOutbound.Socket.async_wait(TTcp::socket::wait_write, [self = shared_from_this()](const asio::error_code&) {
        if (self->FState != stConnecting)
            return;
        const int result = platform::ConnectResult(self->FOutbound.Connection->Socket());
        if (result != 0)
            self->ConnectFailed(std::make_exception_ptr(EIdSocketError(result)), true);
        else
            self->Connected();
    });
#endif
}

void TIdTCPRelay::Connected() {
    Unwatch();
    EndPending();
    try {
        FServer.NotifyOutboundConnect(FContext);
    } catch (...) {
        ConnectFailed(std::current_exception(), false);
        return;
    }
    FState = stRelaying;
#ifdef _WIN32
    Pump(FClient, FOutbound);
    Pump(FOutbound, FClient);
#else
    // A receive tries the socket at once before it waits.
    Receive(FClient, FOutbound);
    Receive(FOutbound, FClient);
#endif
}

// As a connection thread's failed connect: the failure is reported, the
// client closed, a failure of the mapped host reported as such (not one that
// deactivation caused), and then the connection ends with that failure.
void TIdTCPRelay::ConnectFailed(std::exception_ptr AFailure, bool AConnecting) {
    if (FState == stEnded)
        return;
    FState = stStarting; // no connect completion may act any more
    Unwatch();
    EndPending();
    try {
        std::rethrow_exception(AFailure);
    } catch (const std::exception& e) {
        try {
            FServer.DoException(FContext, e);
        } catch (...) {
        }
        CloseSide(FClient, true);
        if (AConnecting && !FContext.Stopped()) {
            // Both sockets are closed first, so a handler that writes a file
            // has a descriptor even when the process ran out of them.
            CloseSide(FOutbound, true);
            try {
                if (FServer.FOnOutboundConnectError)
                    FServer.FOnOutboundConnectError(FContext, e);
            } catch (...) {
            }
        }
    } catch (...) {
    }
    Finish(AFailure);
}

// What a direction's receive brought: true when bytes arrived; otherwise the
// end of stream or the failure has been dealt with.
bool TIdTCPRelay::Received(TSide& AFrom, const asio::error_code& AError) {
    FLastActivity = TClock::now();
    if (AError == asio::error::eof) {
        AFrom.Connection->MarkClosedByPeer();
        Progress();
        return false;
    }
    if (AError) {
        Fail(std::make_exception_ptr(EIdSocketError(AError.value())));
        return false;
    }
    return true;
}

// Shows the block in NetData to the direction's data handler. False when the
// connection has ended (a handler failed).
bool TIdTCPRelay::NotifyData(TSide& AFrom) {
    try {
        if (&AFrom == &FClient)
            FServer.NotifyClientData(FContext);
        else
            FServer.NotifyOutboundData(FContext);
    } catch (...) {
        Fail(std::current_exception());
        return false;
    }
    return FState == stRelaying;
}

#ifdef _WIN32
// Windows reads with the system's overlapped receive into a buffer of the
// direction's own: a wait for readability there is itself a receive, and a
// receive of our own beside it could block.
void TIdTCPRelay::Pump(TSide& AFrom, TSide& ATo) {
    if (FState != stRelaying || ATo.Writing || AFrom.Reading || AFrom.Connection->ClosedByPeer())
        return;
    constexpr std::size_t WindowsReadChunk = 16 * 1024;
    if (!AFrom.Buffer)
        AFrom.Buffer.reset(new std::uint8_t[WindowsReadChunk]);
    AFrom.Reading = true;
    AFrom.Socket.async_read_some(
        asio::buffer(AFrom.Buffer.get(), WindowsReadChunk),
        [self = shared_from_this(), &AFrom, &ATo](const asio::error_code& AError, std::size_t AReceived) {
            AFrom.Reading = false;
            if (self->FState != stRelaying)
                return;
            if (!self->Received(AFrom, AError))
                return;
            TIdBytes& data = self->FContext.NetData();
            data.assign(AFrom.Buffer.get(), AFrom.Buffer.get() + AReceived);
            if (!self->NotifyData(AFrom))
                return;
            TIdBytes& out = self->FContext.NetData(); // a handler may have replaced the block
            if (out.empty()) {
                self->Pump(AFrom, ATo);
                return;
            }
            ATo.Pending.swap(out);
            out.clear();
            self->WritePending(ATo, AFrom);
        });
}
#else
// Hands one block read from AFrom to ATo: to a data handler first when there
// is one, then to ATo's socket. False when the direction must stop here: the
// connection failed, or ATo is slow and takes the rest later.
bool TIdTCPRelay::Forward(TSide& AFrom, TSide& ATo, const std::uint8_t* ABlock, std::size_t ASize) {
    TIdBytes& data = FContext.NetData();
    if (FObservesData) {
        data.assign(ABlock, ABlock + ASize);
        if (!NotifyData(AFrom))
            return false;
        ABlock = data.data(); // a handler may have replaced the block
        ASize = data.size();
    }
    const platform::TSocket to = ATo.Connection->Socket();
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
        ATo.Pending.assign(ABlock + sent, ABlock + ASize);
        ReleaseMemory(data);
        WritePending(ATo, AFrom);
        return false;
    }
    data.clear();
    if (data.capacity() > KeptBlock)
        ReleaseMemory(data);
    return true;
}

// Moves bytes from AFrom to ATo until AFrom has nothing more, ATo cannot take
// more, or the direction's turn is over.
void TIdTCPRelay::Pump(TSide& AFrom, TSide& ATo) {
    if (FState != stRelaying || ATo.Writing || AFrom.Connection->ClosedByPeer())
        return;
#ifdef __linux__
    if (FSplice) {
        Splice(AFrom, ATo);
        return;
    }
#endif
    const platform::TSocket from = AFrom.Connection->Socket();
    // Large reads land in the loop's own buffer: only a slow receiver makes
    // a connection keep any of it.
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[ReadChunk]);
    for (int turn = 0; turn < ChunksPerTurn; ++turn) {
        int error = 0;
        const long received = platform::Receive(from, buffer.get(), ReadChunk, error);
        if (received < 0) {
            if (!platform::IsWouldBlock(error)) {
                Fail(std::make_exception_ptr(EIdSocketError(error)));
                return;
            }
            // Idle: the connection keeps no buffer while it waits.
            ReleaseMemory(FContext.NetData());
            Receive(AFrom, ATo);
            return;
        }
        FLastActivity = TClock::now();
        if (received == 0) {
            ReleaseMemory(FContext.NetData());
            AFrom.Connection->MarkClosedByPeer();
            Progress();
            return;
        }
        if (!Forward(AFrom, ATo, buffer.get(), static_cast<std::size_t>(received)))
            return;
        if (static_cast<std::size_t>(received) < ReadChunk) {
            // The socket had no more: any later bytes complete the receive.
            Receive(AFrom, ATo);
            return;
        }
    }
    PumpLater(AFrom);
}

#ifdef __linux__
// Pump without the copies: the bytes go from AFrom's socket into a pipe and
// from there to ATo's socket, and never into the process.
void TIdTCPRelay::Splice(TSide& AFrom, TSide& ATo) {
    std::unique_ptr<platform::TSplicePipe> pipe = TPipeStock::Take();
    if (!pipe) {
        FSplice = false;
        Pump(AFrom, ATo);
        return;
    }
    const platform::TSocket from = AFrom.Connection->Socket();
    for (int turn = 0; turn < ChunksPerTurn; ++turn) {
        int error = 0;
        const long filled = pipe->Fill(from, SpliceRoom, error);
        if (filled < 0) {
            TPipeStock::Give(std::move(pipe));
            if (platform::IsWouldBlock(error)) {
                Receive(AFrom, ATo);
            } else if (error == EINVAL || error == ENOSYS) {
                FSplice = false; // not for this socket: copy
                Pump(AFrom, ATo);
            } else {
                Fail(std::make_exception_ptr(EIdSocketError(error)));
            }
            return;
        }
        FLastActivity = TClock::now();
        if (filled == 0) {
            TPipeStock::Give(std::move(pipe));
            AFrom.Connection->MarkClosedByPeer();
            Progress();
            return;
        }
        if (!DrainPipe(AFrom, ATo, pipe, static_cast<std::size_t>(filled)))
            return;
        if (static_cast<std::size_t>(filled) < SpliceRoom / 2) {
            // Most likely all there was: any later bytes complete a receive.
            TPipeStock::Give(std::move(pipe));
            Receive(AFrom, ATo);
            return;
        }
    }
    TPipeStock::Give(std::move(pipe));
    PumpLater(AFrom);
}

// Moves AHeld bytes of APipe to ATo. False when the direction must stop
// here: the connection failed, or ATo is slow and the pipe, with what ATo
// has not taken, waits in ATo until it can take more.
bool TIdTCPRelay::DrainPipe(TSide& AFrom, TSide& ATo, std::unique_ptr<platform::TSplicePipe>& APipe,
                            std::size_t AHeld) {
    const platform::TSocket to = ATo.Connection->Socket();
    while (AHeld > 0) {
        int error = 0;
        const long n = APipe->Drain(to, AHeld, error);
        if (n > 0) {
            AHeld -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) // the pipe is empty after all: nothing is left to move
            break;
        if (!platform::IsWouldBlock(error)) {
            Fail(std::make_exception_ptr(EIdSocketError(error)));
            return false;
        }
        ATo.Pipe = std::move(APipe);
        ATo.InPipe = AHeld;
        ATo.Writing = true;
        ATo.Socket.async_wait(TTcp::socket::wait_write, [self = shared_from_this(), &AFrom,
                                                         &ATo](const asio::error_code& AError) {
            if (self->FState != stRelaying)
                return;
            if (AError) {
                self->Fail(std::make_exception_ptr(EIdSocketError(AError.value())));
                return;
            }
            ATo.Writing = false;
            std::unique_ptr<platform::TSplicePipe> pipe = std::move(ATo.Pipe);
            if (!self->DrainPipe(AFrom, ATo, pipe, std::exchange(ATo.InPipe, 0)))
                return;
            TPipeStock::Give(std::move(pipe));
            self->Taken(AFrom, ATo);
        });
        return false;
    }
    return true;
}
#endif

// Waits for AFrom's next bytes with a receive into the direction's small
// buffer of its own rather than a wait for readability: Asio re-arms the
// system's registration for every such wait, one system call more per
// message, and a receive needs none when the last one emptied the socket.
// A message that fits is forwarded from there; a larger one goes on in Pump.
void TIdTCPRelay::Receive(TSide& AFrom, TSide& ATo) {
    AFrom.Socket.async_receive(
        asio::buffer(AFrom.Small), [self = shared_from_this(), &AFrom, &ATo](const asio::error_code& AError,
                                                                            std::size_t AReceived) {
            if (self->FState != stRelaying || AError == asio::error::operation_aborted)
                return;
            if (!self->Received(AFrom, AError) || !self->Forward(AFrom, ATo, AFrom.Small.data(), AReceived))
                return;
            if (AReceived == AFrom.Small.size())
                self->Pump(AFrom, ATo); // more may wait
            else
                self->Receive(AFrom, ATo);
        });
}

#endif

// Gives the loop's other work a turn before AFrom's direction goes on.
void TIdTCPRelay::PumpLater(TSide& AFrom) {
    const bool fromClient = &AFrom == &FClient;
    asio::post(FLoop, [self = shared_from_this(), fromClient] {
        if (fromClient)
            self->Pump(self->FClient, self->FOutbound);
        else
            self->Pump(self->FOutbound, self->FClient);
    });
}

// A slow ATo has taken everything it held: AFrom's direction goes on, and an
// end of stream that waited for those bytes is passed on.
void TIdTCPRelay::Taken(TSide& AFrom, TSide& ATo) {
    FLastActivity = TClock::now();
    Pump(AFrom, ATo);
    if (FState == stRelaying && AFrom.Connection->ClosedByPeer())
        Progress();
}

void TIdTCPRelay::WritePending(TSide& ATo, TSide& AFrom) {
    ATo.Writing = true;
    asio::async_write(ATo.Socket, asio::buffer(ATo.Pending.data(), ATo.Pending.size()),
                      [self = shared_from_this(), &ATo, &AFrom](const asio::error_code& AError, std::size_t) {
                          ATo.Writing = false;
                          if (self->FState != stRelaying)
                              return;
                          if (AError) {
                              self->Fail(std::make_exception_ptr(EIdSocketError(AError.value())));
                              return;
                          }
                          ReleaseMemory(ATo.Pending);
                          self->Taken(AFrom, ATo);
                      });
}

// An end of stream is passed on once everything before it has been
// forwarded; the connection ends when both directions have ended.
void TIdTCPRelay::Progress() {
    if (FState != stRelaying)
        return;
    TIdTCPConnection& client = *FClient.Connection;
    TIdTCPConnection& outbound = *FOutbound.Connection;
    const bool clientEnded = client.ClosedByPeer() && !FOutbound.Writing;
    const bool outboundEnded = outbound.ClosedByPeer() && !FClient.Writing;
    // When both have ended the close passes the end on by itself.
    if (clientEnded && !outboundEnded)
        outbound.ShutdownSend();
    if (outboundEnded && !FOutboundDisconnected) {
        FOutboundDisconnected = true;
        try {
            FServer.OutboundDisconnected(FContext);
        } catch (...) {
            Fail(std::current_exception());
            return;
        }
    }
    if (clientEnded && outboundEnded) {
        FinishGracefully();
        return;
    }
    if ((client.ClosedByPeer() || outbound.ClosedByPeer()) && FServer.HalfClosedIdleTimeout() > 0)
        Watch(FLastActivity);
}

void TIdTCPRelay::Watch(TClock::time_point) {
    if (!FWatched) {
        FSweepEntry = FSweep->Watch(this);
        FWatched = true;
    }
}

void TIdTCPRelay::Unwatch() {
    if (FWatched) {
        FSweep->Unwatch(FSweepEntry);
        FWatched = false;
    }
}

void TIdTCPRelay::CheckDeadline(TClock::time_point ANow) {
    if (FState == stConnecting) {
        if (ANow >= FConnectDeadline)
            ConnectFailed(std::make_exception_ptr(EIdConnectTimeout()), true);
        return;
    }
    if (FState != stRelaying)
        return;
    // A direction still handing bytes to a slow receiver is not idle.
    if (FClient.Writing || FOutbound.Writing)
        FLastActivity = ANow;
    if (ANow - FLastActivity >= std::chrono::milliseconds(FServer.HalfClosedIdleTimeout()))
        Fail(std::make_exception_ptr(EIdReadTimeout()));
}

void TIdDeadlineSweep::Sweep() {
    FArmed = false;
    const auto now = TClock::now();
    for (auto it = FWatched.begin(); it != FWatched.end();) {
        // Ending the connection takes it off the list and may release it.
        const std::shared_ptr<TIdTCPRelay> relay = (*it++)->shared_from_this();
        relay->CheckDeadline(now);
    }
    if (!FWatched.empty() && !FArmed) {
        FArmed = true;
        FTimer.expires_after(Tick);
        FTimer.async_wait([this](const asio::error_code&) { Sweep(); });
    }
}

// As a connection thread's end: OnDisconnect, the outbound connection's
// orderly close, the failure that ended the connection, and the client's
// close with the context.
void TIdTCPRelay::Finish(std::exception_ptr AFailure) {
    if (!AFailure) {
        End(nullptr);
        return;
    }
    try {
        std::rethrow_exception(AFailure);
    } catch (const std::exception& e) {
        End(&e);
    } catch (...) {
        End(nullptr);
    }
}

void TIdTCPRelay::FinishGracefully() {
    static const EIdConnClosedGracefully closed;
    End(&closed);
}

void TIdTCPRelay::End(const std::exception* AFailure) {
    if (FState == stEnded)
        return;
    FState = stEnded;
    FEnded.store(true, std::memory_order_relaxed);
    Unwatch();
    EndPending();
    std::exception_ptr thrown;
    try {
        FServer.DoDisconnect(FContext);
    } catch (...) {
        thrown = std::current_exception();
    }
    CloseSide(FOutbound, true);
    try {
        if (AFailure) {
            FServer.DoException(FContext, *AFailure);
        } else if (thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& e) {
                FServer.DoException(FContext, e);
            }
        }
    } catch (...) {
    }
    CloseSide(FClient, false);
    FContextOwner.reset();
    FServing.Ended(*this);
    TBurstMemory::Ended();
}

void TIdTCPRelay::CloseSide(TSide& ASide, bool AOrderly) {
    if (!ASide.Connection)
        return;
    if (!ASide.Assigned) {
        if (AOrderly)
            ASide.Connection->Disconnect();
        return;
    }
    // A socket whose peer has ended holds nothing unread, so its close is an
    // orderly end of stream by itself.
    if (AOrderly && ASide.Connection->Socket() != platform::InvalidSocket && !ASide.Connection->ClosedByPeer())
        ASide.Connection->ShutdownSend();
    ASide.Connection->Forget();
    ASide.Assigned = false;
    asio::error_code ignored;
    ASide.Socket.close(ignored);
}

// ---------------------------------------------------------------------------

TIdEventServing::TIdEventServing(TIdMappedPortTCP& AServer) : FServer(AServer) {}

TIdEventServing::~TIdEventServing() = default;

void TIdEventServing::RunOn(asio::io_context& ALoop, const std::function<void()>& AWork) {
    std::promise<void> done;
    asio::post(ALoop, [&] {
        AWork();
        done.set_value();
    });
    done.get_future().wait();
}

void TIdEventServing::Start() {
    TIdIOEngine& engine = TIdIOEngine::Instance();
    TIdSocketHandles& bindings = FServer.Bindings();
    try {
        for (std::size_t i = 0; i < bindings.Count(); ++i) {
            FListeners.push_back(std::make_unique<TIdListenerThread>(FServer, bindings[i]));
            // One loop accepts for each binding, and the bindings take turns
            // at the loops. Acceptors of every loop on one listening socket
            // would all be woken for each client, and all but one find none.
            int error = 0;
            const platform::TSocket duplicate = platform::DuplicateSocket(bindings[i].Handle(), error);
            if (duplicate == platform::InvalidSocket)
                throw EIdSocketError(error);
            FAcceptors.push_back(std::make_shared<TIdEventAcceptor>(*this, i % engine.LoopCount(),
                                                                    *FListeners.back(), duplicate));
        }
    } catch (...) {
        FAcceptors.clear(); // none has started: closing them needs no loop
        FListeners.clear();
        throw;
    }
    for (auto& acceptor : FAcceptors)
        asio::post(acceptor->Loop(), [acceptor] { acceptor->Start(); });
}

void TIdEventServing::Stop() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    for (auto& acceptor : FAcceptors)
        RunOn(acceptor->Loop(), [&] { acceptor->Close(); });
    FAcceptors.clear();
    TIdSocketHandles& bindings = FServer.Bindings();
    for (std::size_t i = 0; i < bindings.Count(); ++i)
        bindings[i].CloseSocket();

    std::vector<std::shared_ptr<TIdTCPRelay>> live;
    {
        std::lock_guard lock(FLock);
        live.assign(FRelays.begin(), FRelays.end());
    }
    for (auto& relay : live)
        asio::post(relay->Loop(), [relay] { relay->Stop(); });
    live.clear();
    {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [this] { return FRelays.empty(); });
        FStopping = false;
    }
    FListeners.clear();
}

std::size_t TIdEventServing::ConnectionCount() {
    std::lock_guard lock(FLock);
    return FRelays.size();
}

void TIdEventServing::Accepted(TIdEventAcceptor& AAcceptor, TTcp::socket&& AClient,
                               const platform::TSocketAddress& APeer, std::size_t ALoop) {
    {
        std::lock_guard lock(FLock);
        const int most = FServer.MaxConnections();
        if (FStopping || (most > 0 && FRelays.size() >= static_cast<std::size_t>(most)))
            return; // the socket closes with AClient
    }
    std::shared_ptr<TIdTCPRelay> relay;
    std::unique_ptr<TIdContext> context;
    try {
        const auto handle = static_cast<platform::TSocket>(AClient.native_handle());
        // A new socket has Nagle's algorithm on: only turning it off costs a call.
        if (!FServer.UseNagle())
            platform::SetNoDelay(handle, true);
        context = FServer.CreateContext();
        TIdMappedPortTCP::SetClientAddresses(*context, handle, AAcceptor.Listener().Binding(), AAcceptor.LocalIP(),
                                             APeer);
        FServer.ContextCreated(*context); // a refusal closes the client with AClient
        // The connection knows the descriptor; the relay's socket object
        // owns it and closes it.
        context->FConnection.Adopt(handle);
        relay = std::allocate_shared<TIdTCPRelay>(TIdConnectionAllocator<TIdTCPRelay>(), *this, ALoop,
                                                 std::move(context), std::move(AClient));
    } catch (const std::exception& e) {
        if (context)
            context->FConnection.Forget(); // AClient closes it
        AAcceptor.Listener().Report(e);
        return;
    }
    {
        std::lock_guard lock(FLock);
        relay->Entry = FRelays.insert(FRelays.end(), relay);
    }
    TIdIOEngine& engine = TIdIOEngine::Instance();
    engine.Serving(ALoop, +1);
    if (ALoop == AAcceptor.LoopIndex()) {
        relay->Start();
        return;
    }
    engine.HandedOff(ALoop, +1);
    asio::post(relay->Loop(), [relay, ALoop] {
        TIdIOEngine::Instance().HandedOff(ALoop, -1);
        relay->Start();
    });
}

void TIdEventServing::Ended(TIdTCPRelay& ARelay) {
    TIdIOEngine::Instance().Serving(ARelay.LoopIndex(), -1);
    std::shared_ptr<TIdTCPRelay> last; // released outside the lock
    std::lock_guard lock(FLock);
    last = std::move(*ARelay.Entry);
    FRelays.erase(ARelay.Entry);
    FChanged.notify_all();
}
