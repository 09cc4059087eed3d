#include "portmap/IdEventAcceptor.h"

#include "portmap/IdEventLoopResources.h"
#include "portmap/IdIOEngine.h"
#include "portmap/IdTCPEventServer.h"

#include <chrono>
#include <cstring>

namespace {

using TTcp = asio::ip::tcp;

// "0.0.0.0" or "::": each client's local end has to be asked for.
bool IsAnyAddress(const platform::TSocketAddress& AAddress) {
    if (!AAddress.IPv6)
        return AAddress.Address == 0;
    for (const std::uint8_t byte : AAddress.Address6)
        if (byte != 0)
            return false;
    return true;
}

// Clients taken off the queue before the loop's other work gets its turn.
constexpr int AcceptBurst = 64;
// After an accepting failure that the descriptor reserve could not absorb the
// listening socket stays readable: back off briefly instead of spinning on it.
constexpr auto AcceptRetry = std::chrono::milliseconds(50);

} // namespace

TIdEventAcceptor::TIdEventAcceptor(TIdEventServing& AServing, std::size_t ALoop, TIdListenerThread& AListener,
                                   platform::TSocket ADuplicate)
    : FServing(AServing), FLoopIndex(ALoop), FLoop(TIdIOEngine::Instance().Loop(ALoop)), FListener(AListener),
      FSocket(FLoop), FBackOff(FLoop) {
    // A binding to one address knows every client's local end already;
    // only a binding to every address has to ask the system per client.
    platform::TSocketAddress address;
    if (platform::ParseIPAddress(AListener.Binding().IP(), address) && !IsAnyAddress(address))
        FLocalIP = platform::FormatAddress(address);
    asio::error_code error;
    // Windows makes each client's socket in the listener's family.
    const TTcp protocol = AListener.Binding().IPVersion() == Id_IPv6 ? TTcp::v6() : TTcp::v4();
    FSocket.assign(protocol, static_cast<TTcp::socket::native_handle_type>(ADuplicate), error);
    if (error) {
        platform::CloseSocket(ADuplicate);
        throw EIdSocketError(error.value());
    }
}

void TIdEventAcceptor::Close() {
    FClosed = true;
    FBackOff.cancel();
    asio::error_code ignored;
    FSocket.close(ignored);
}

#ifdef _WIN32
// Windows waits for a client with the system's own accept operation: a
// wait for readability there would be a receive on the listening socket.
void TIdEventAcceptor::AcceptSome() {
    FSocket.async_accept(FPeer, [self = shared_from_this()](const asio::error_code& AError, TTcp::socket AClient) {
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
        self->FServing.Accepted(*self, std::move(AClient), peer, self->FLoopIndex);
        self->AcceptSome();
    });
}

#else
void TIdEventAcceptor::WaitReadable() {
    FSocket.async_wait(TTcp::acceptor::wait_read, [self = shared_from_this()](const asio::error_code&) {
        if (!self->FClosed)
            self->AcceptSome();
    });
}

void TIdEventAcceptor::AcceptSome() {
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
            AdoptOwnSocket(socket, client, failure, peer.IPv6);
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

void TIdEventAcceptor::BackOff() {
    FBackOff.expires_after(AcceptRetry);
    FBackOff.async_wait([self = shared_from_this()](const asio::error_code&) {
        if (!self->FClosed)
            self->AcceptSome();
    });
}
