#include "portmap/IdMappedPortUDP.h"

namespace {

platform::TSocketAddress PeerOf(const TIdSocketHandle& ABinding) {
    platform::TSocketAddress peer;
    platform::ParseIPv4(ABinding.PeerIP(), peer.Address);
    peer.Port = ABinding.PeerPort();
    return peer;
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
    ExchangeLimit().SetOnOverload(
        [this, event = std::move(AEvent)](std::uint64_t ADropped) { event(*this, ADropped); });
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

std::uint32_t TIdMappedPortUDP::MappedAddress() {
    const auto now = TIdClock::now();
    std::string host;
    {
        const std::lock_guard lock(FResolved.Lock);
        if (FResolved.Valid && now < FResolved.Expires && FResolved.Host == FMappedHost) {
            if (FResolved.Failure)
                throw *FResolved.Failure;
            return FResolved.Address;
        }
        host = FMappedHost;
    }
    // Looked up without the lock, so that the other bindings' threads go on
    // with the address they have meanwhile.
    std::uint32_t address = 0;
    std::optional<EIdSocketError> failure;
    try {
        address = ResolveIPv4Host(host);
    } catch (const EIdSocketError& e) {
        failure = e;
    }
    {
        const std::lock_guard lock(FResolved.Lock);
        FResolved.Host = host;
        FResolved.Address = address;
        FResolved.Failure = failure;
        FResolved.Expires = now + std::chrono::milliseconds(ResolveIntervalMs);
        FResolved.Valid = true;
    }
    if (failure)
        throw *failure;
    return address;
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
        client.SetAddress(MappedAddress());
        PrepareClient(client).SendBuffer(AData);
    } catch (const EIdSocketError& e) {
        limit.Release();
        // Out of sockets is the same overload as a full bound, and as quiet.
        if (platform::IsOutOfSockets(e.LastError())) {
            limit.Dropped();
            return;
        }
        throw;
    } catch (...) {
        limit.Release();
        throw;
    }
    AThread.Exchanges().Add(client.Release(), ABinding, PeerOf(ABinding), client.ReceiveTimeout(),
                            static_cast<std::size_t>(client.BufferSize()));
}
