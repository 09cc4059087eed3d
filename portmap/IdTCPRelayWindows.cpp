// How a relay connects and moves bytes on Windows: only the system's own
// overlapped operations, through Asio's completion port.
#include "portmap/IdTCPRelay.h"

#include "portmap/IdEventLoopResources.h"
#include "portmap/IdIOEngine.h"

#include <asio/write.hpp>

#include <cstring>

namespace {

using TTcp = asio::ip::tcp;

// What one overlapped receive takes at most.
constexpr std::size_t ReadChunk = 16 * 1024;

} // namespace

TIdTCPRelay::TIdTCPRelay(TIdEventServing& AServing, std::size_t ALoop, std::unique_ptr<TIdContext> AContext,
                         TIdAcceptedSocket&& AClient)
    : FServing(AServing), FServer(AServing.FServer), FLoopIndex(ALoop), FLoop(TIdIOEngine::Instance().Loop(ALoop)),
      FContextOwner(std::move(AContext)), FContext(static_cast<TIdMappedPortContext&>(*FContextOwner)),
      FClient(*this), FOutbound(*this) {
    FClient.Socket = std::move(AClient);
    FClient.Connection = &FContext.Connection();
    FClient.Assigned = true;
}

TIdTCPRelay::TSide::TSide(TIdTCPRelay& ARelay) : Relay(ARelay), Socket(ARelay.FLoop.Context()) {}

// Asio's operations report everything here.
void TIdTCPRelay::TSide::Ready(std::uint32_t) {}

void TIdTCPRelay::Assign(TSide& ASide, platform::TSocket AHandle, bool AIPv6, const platform::TSocketAddress*) {
    asio::error_code error;
    AdoptOwnSocket(ASide.Socket, AHandle, error, AIPv6);
    if (error)
        throw EIdSocketError(error.value());
    ASide.Assigned = true;
}

void TIdTCPRelay::Release(TSide& ASide) {
    asio::error_code ignored;
    ASide.Socket.close(ignored);
}

// What a direction's receive brought: true when bytes arrived; otherwise the
// end of stream or the failure has been dealt with.
bool TIdTCPRelay::Received(TDirection& ADir, const asio::error_code& AError) {
    FLastActivity = TClock::now();
    if (AError == asio::error::eof) {
        EndOfStream(ADir);
        return false;
    }
    if (AError) {
        Fail(std::make_exception_ptr(EIdSocketError(AError.value())));
        return false;
    }
    return true;
}

void TIdTCPRelay::WritePending(TDirection& ADir) {
    TSide& to = ADir.To;
    to.Writing = true;
    asio::async_write(to.Socket, asio::buffer(to.Pending.data(), to.Pending.size()),
                      [self = shared_from_this(), &ADir](const asio::error_code& AError, std::size_t) {
                          ADir.To.Writing = false;
                          if (self->FState != stRelaying)
                              return;
                          if (AError) {
                              self->Fail(std::make_exception_ptr(EIdSocketError(AError.value())));
                              return;
                          }
                          ReleaseMemory(ADir.To.Pending);
                          self->Taken(ADir);
                      });
}

// A failed connect does not make a socket writable on Windows: the system's
// own connect operation reports both outcomes.
bool TIdTCPRelay::BeginConnect(platform::TSocket, const platform::TSocketAddress& AAddress) {
    // Only the system's own overlapped operations touch the socket, and Wine
    // fails them at once on a non-blocking socket.
    asio::error_code ignored;
    FOutbound.Socket.non_blocking(false, ignored);
    TTcp::endpoint endpoint;
    if (AAddress.IPv6) {
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), AAddress.Address6.data(), bytes.size());
        endpoint = TTcp::endpoint(asio::ip::address_v6(bytes, AAddress.ScopeId), AAddress.Port);
    } else {
        asio::ip::address_v4::bytes_type bytes;
        std::memcpy(bytes.data(), &AAddress.Address, bytes.size()); // already in network order
        endpoint = TTcp::endpoint(asio::ip::address_v4(bytes), AAddress.Port);
    }
    FOutbound.Socket.async_connect(endpoint, [self = shared_from_this(), attempt = FAttempts.Attempt()](
                                                 const asio::error_code& AError) {
        // A failed attempt's socket is closed before the next one is opened,
        // and its aborted connect reports here in between.
        if (self->FState != stConnecting || attempt != self->FAttempts.Attempt() || !self->FOutbound.Assigned)
            return;
        if (AError)
            self->AttemptFailed(std::make_exception_ptr(EIdSocketError(AError.value())));
        else
            self->Connected();
    });
    return false;
}

void TIdTCPRelay::StartRelaying() {
    Pump(FUp);
    Pump(FDown);
}

// Reads with the system's overlapped receive into a buffer of the
// direction's own: a wait for readability is itself a receive here, and a
// receive of our own beside it could block.
void TIdTCPRelay::Pump(TDirection& ADir) {
    TSide& from = ADir.From;
    if (FState != stRelaying || ADir.To.Writing || from.Reading || from.Connection->ClosedByPeer())
        return;
    if (!from.Buffer)
        from.Buffer.reset(new std::uint8_t[ReadChunk]);
    from.Reading = true;
    from.Socket.async_read_some(
        asio::buffer(from.Buffer.get(), ReadChunk),
        [self = shared_from_this(), &ADir](const asio::error_code& AError, std::size_t AReceived) {
            ADir.From.Reading = false;
            if (self->FState != stRelaying)
                return;
            if (!self->Received(ADir, AError))
                return;
            self->Count(ADir, AReceived);
            self->Passed();
            TIdBytes& data = self->FContext.NetData();
            data.assign(ADir.From.Buffer.get(), ADir.From.Buffer.get() + AReceived);
            if (!self->NotifyData(ADir))
                return;
            TIdBytes& out = self->FContext.NetData(); // a handler may have replaced the block
            if (out.empty()) {
                self->Pump(ADir);
                return;
            }
            ADir.To.Pending.swap(out);
            out.clear();
            self->WritePending(ADir);
        });
}
