#include "portmap/IdEventAcceptor.h"

#include "portmap/IdIOEngine.h"
#include "portmap/IdTCPEventServer.h"

#include <chrono>
#include <cstring>

namespace {

// "0.0.0.0" or "::": each client's local end has to be asked for.
bool IsAnyAddress(const platform::TSocketAddress& AAddress) {
    if (!AAddress.IPv6)
        return AAddress.Address == 0;
    for (const std::uint8_t byte : AAddress.Address6)
        if (byte != 0)
            return false;
    return true;
}

// After an accepting failure that the descriptor reserve could not absorb the
// listening socket stays readable: back off briefly instead of spinning on it.
constexpr auto AcceptRetry = std::chrono::milliseconds(50);

// A binding to one address knows every client's local end already; only a
// binding to every address (of either family) has to ask the system per
// client.
std::string LocalIPOf(const TIdSocketHandle& ABinding) {
    platform::TSocketAddress address;
    if (platform::ParseIPAddress(ABinding.IP(), address) && !IsAnyAddress(address))
        return platform::FormatAddress(address);
    return std::string();
}

} // namespace

#ifdef _WIN32
// Windows waits for a client with the system's own accept operation: a
// wait for readability there would be a receive on the listening socket.

TIdEventAcceptor::TIdEventAcceptor(TIdEventServing& AServing, std::size_t ALoop, TIdListenerThread& AListener,
                                   platform::TSocket ASocket)
    : FServing(AServing), FLoopIndex(ALoop), FLoop(TIdIOEngine::Instance().Loop(ALoop)), FListener(AListener),
      FLocalIP(LocalIPOf(AListener.Binding())), FSocket(FLoop.Context()) {
    asio::error_code error;
    // Windows makes each client's socket in the listener's family.
    const auto protocol = AListener.Binding().IPVersion() == Id_IPv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
    FSocket.assign(protocol, static_cast<asio::ip::tcp::socket::native_handle_type>(ASocket), error);
    if (error) {
        platform::CloseSocket(ASocket);
        throw EIdSocketError(error.value());
    }
}

void TIdEventAcceptor::Start() {
    AcceptSome();
}

void TIdEventAcceptor::Close() {
    FClosed = true;
    asio::error_code ignored;
    FSocket.close(ignored);
}

void TIdEventAcceptor::Ready(std::uint32_t) {}

void TIdEventAcceptor::BackOff() {
    FLoop.After(AcceptRetry, [self = shared_from_this()] {
        if (!self->FClosed)
            self->AcceptSome();
    });
}

void TIdEventAcceptor::AcceptSome() {
    FSocket.async_accept(FPeer, [self = shared_from_this()](const asio::error_code& AError,
                                                           asio::ip::tcp::socket AClient) {
        if (self->FClosed)
            return;
        if (AError) {
            self->FListener.Report(EIdSocketError(AError.value()));
            self->BackOff();
            return;
        }
        platform::TSocketAddress peer;
        if (self->FPeer.address().is_v6()) {
            const auto v6 = self->FPeer.address().to_v6();
            const auto bytes = v6.to_bytes();
            peer.IPv6 = true;
            std::memcpy(peer.Address6.data(), bytes.data(), bytes.size());
            peer.ScopeId = static_cast<std::uint32_t>(v6.scope_id());
        } else {
            const auto bytes = self->FPeer.address().to_v4().to_bytes();
            std::memcpy(&peer.Address, bytes.data(), bytes.size());
        }
        peer.Port = self->FPeer.port();
        self->FServing.Accepted(*self, std::move(AClient), peer);
        self->AcceptSome();
    });
}

#else

namespace {
// Clients taken off the queue before the loop's other work gets its turn.
constexpr int AcceptBurst = 64;
} // namespace

TIdEventAcceptor::TIdEventAcceptor(TIdEventServing& AServing, std::size_t ALoop, TIdListenerThread& AListener,
                                   platform::TSocket ASocket)
    : FServing(AServing), FLoopIndex(ALoop), FLoop(TIdIOEngine::Instance().Loop(ALoop)), FListener(AListener),
      FLocalIP(LocalIPOf(AListener.Binding())), FSocket(ASocket) {}

void TIdEventAcceptor::Start() {
    FLoop.Watch(FSocket, *this, true);
    FWatched = true;
}

void TIdEventAcceptor::Close() {
    FClosed = true;
    if (FWatched)
        FLoop.Unwatch(FSocket);
    FWatched = false;
}

void TIdEventAcceptor::Ready(std::uint32_t) {
    if (!FClosed)
        AcceptSome();
}

// The socket stays readable while what failed lasts: it is not watched
// meanwhile, or the loop would spin on it.
void TIdEventAcceptor::BackOff() {
    if (FWatched)
        FLoop.Unwatch(FSocket);
    FWatched = false;
    FLoop.After(AcceptRetry, [self = shared_from_this()] {
        if (self->FClosed)
            return;
        try {
            self->Start();
        } catch (const std::exception& e) {
            self->FListener.Report(e);
            self->BackOff();
            return;
        }
        self->AcceptSome();
    });
}

// Takes what waits, up to a burst; the socket is watched level-triggered, so
// clients left waiting are reported again at the loop's next wait. A loop
// woken for this socket alone takes one client: clients that come one at a
// time are the usual reason, and asking for a second would cost a call that
// finds none; any left are reported again at once.
void TIdEventAcceptor::AcceptSome() {
    const int burst = TIdEventLoop::AloneInThisWait() ? 1 : AcceptBurst;
    for (int taken = 0; taken < burst; ++taken) {
        platform::TSocketAddress peer;
        int error = 0;
        platform::TSocket client = TIdDescriptorReserve::Instance().Accept(FSocket, peer, error);
        if (client == platform::InvalidSocket && platform::IsResourceShortage(error)) {
            const auto shortage = FListener.RefuseForShortage(FSocket, error, client, peer);
            if (shortage == TIdListenerThread::shRefused)
                continue;
            if (shortage == TIdListenerThread::shNoneWaiting)
                return;
        }
        if (client != platform::InvalidSocket) {
            FServing.Accepted(*this, TIdAcceptedSocket(client), peer);
            continue;
        }
        // Another loop was woken for the same client and took it first.
        if (platform::IsWouldBlock(error))
            return;
        FListener.Report(EIdSocketError(error));
        BackOff();
        return;
    }
}
#endif
