#include "portmap/IdMappedPortUDP.h"
#include "portmap/IdResolver.h"

namespace {

platform::TSocketAddress PeerOf(const TIdSocketHandle& ABinding) {
    return ABinding.PeerAddress();
}

} // namespace

TIdMappedPortUDP::TIdMappedPortUDP() {
    SetDefaultPort(DefaultMappedPort);
    SetMaxExchanges(MaxExchangesInFlight);
}

TIdMappedPortUDP::~TIdMappedPortUDP() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

void TIdMappedPortUDP::SetOnOverload(TIdUDPOverloadEvent AEvent) {
    if (!AEvent) {
        ExchangeLimit().SetOnOverload(nullptr);
        return;
    }
    ExchangeLimit().SetOnOverload([this, event = std::move(AEvent)](std::uint64_t ADropped, bool AOutOfSockets) {
        if (!AOutOfSockets)
            event(*this, ADropped);
    });
}

void TIdMappedPortUDP::SetOnDrop(TIdUDPDropEvent AEvent) {
    if (!AEvent) {
        ExchangeLimit().SetOnOverload(nullptr);
        return;
    }
    ExchangeLimit().SetOnOverload([this, event = std::move(AEvent)](std::uint64_t ADropped, bool AOutOfSockets) {
        event(*this, ADropped, AOutOfSockets);
    });
}

std::string TIdMappedPortUDP::ForwardFailure(const std::string& AReason) const {
    return "Forwarding a datagram to " + AddressAndPort(FMappedHost, FMappedPort) + " failed: " + AReason;
}

std::string TIdMappedPortUDP::ForwardFailureText(int AError) const {
    return ForwardFailure(platform::SystemErrorText(AError));
}

void TIdMappedPortUDP::NotifyRequest() {
    if (FOnRequest)
        FOnRequest(*this);
}

void TIdMappedPortUDP::DatagramRead(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                                    TIdSocketHandle& ABinding) {
    TIdUDPServer::DatagramRead(AThread, AData, ABinding);
    ExchangeLimit().Traffic().Add(ctDatagrams, 1);
    ExchangeLimit().Traffic().Add(ctBytesIn, AData.size());
    NotifyRequest();
    if (ThreadedEvent())
        StartExchange(AThread, AData, ABinding);
    else
        Exchange(AData, ABinding);
}

TIdUDPClient& TIdMappedPortUDP::PrepareClient(TIdUDPClient& AClient) const {
    AClient.SetHost(FMappedHost);
    AClient.SetPort(FMappedPort);
    AClient.SetReceiveTimeout(AnswerWaitMs);
    return AClient;
}

void TIdMappedPortUDP::Exchange(const TIdBytes& AData, TIdSocketHandle& ABinding) {
    TIdUDPClient client;
    PrepareClient(client).SendBuffer(AData);
    TIdBytes answer;
    const std::size_t length = client.ReceiveBuffer(answer);
    TIdTrafficCounters& traffic = ExchangeLimit().Traffic();
    if (length == 0) {
        traffic.Add(ctUnanswered, 1);
        return;
    }
    int error = 0;
    platform::SendTo(ABinding.Handle(), answer.data(), length, PeerOf(ABinding),
                     error); // a failure loses the answer
    traffic.Add(ctAnswers, 1);
    traffic.Add(ctBytesOut, length);
}

TIdAddresses TIdMappedPortUDP::MappedAddress() {
    return TIdResolver::Shared().ResolveNow(FMappedHost);
}

void TIdMappedPortUDP::StartExchange(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                                     TIdSocketHandle& ABinding) {
    TIdUDPExchangeLimit& limit = ExchangeLimit();
    if (!limit.TryAcquire()) {
        limit.Dropped();
        return;
    }
    TIdUDPClient client;
    client.UseSocket(AThread.TakeFreshSocket());
    try {
        // The system would send to port 0 as to any other and the datagram
        // would go nowhere without a word.
        if (FMappedPort == 0)
            throw EIdPortRequired();
        client.SetAddresses(MappedAddress());
        PrepareClient(client).SendBuffer(AData);
    } catch (const EIdSocketError& e) {
        limit.Release();
        // Out of sockets is an overload, counted and reported as one.
        if (platform::IsOutOfSockets(e.LastError())) {
            limit.DroppedNoSocket();
            return;
        }
        throw EIdException(ForwardFailure(e.what()));
    } catch (const std::exception& e) {
        limit.Release();
        throw EIdException(ForwardFailure(e.what()));
    } catch (...) {
        limit.Release();
        throw;
    }
    AThread.Exchanges().Add(client.Release(), ABinding, PeerOf(ABinding), client.ReceiveTimeout(),
                            static_cast<std::size_t>(client.BufferSize()));
}
