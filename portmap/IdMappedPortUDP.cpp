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

void TIdMappedPortUDP::SetSessions(bool AValue) {
    SetSessionMode(AValue);
    SetMaxExchanges(AValue ? MaxSessionsPerMapper : MaxExchangesInFlight);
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

std::string TIdMappedPortUDP::ForwardFailure(const TIdMappedTarget& ATarget, const std::string& AReason) {
    return "Forwarding a datagram to " + AddressAndPort(ATarget.Host, ATarget.Port) + " failed: " + AReason;
}

std::string TIdMappedPortUDP::ForwardFailureText(int AError) const {
    return ForwardFailure(*MappedTarget(), platform::SystemErrorText(AError));
}

void TIdMappedPortUDP::NotifyRequest() {
    if (FOnRequest)
        FOnRequest(*this);
}

void TIdMappedPortUDP::RefuseClient(const TIdSocketHandle& ABinding) {
    FNotAllowed.fetch_add(1, std::memory_order_relaxed);
    if (FOnClientRefused)
        FOnClientRefused(*this, ABinding);
}

void TIdMappedPortUDP::DatagramRead(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                                    TIdSocketHandle& ABinding) {
    if (FAllowedClients && !FAllowedClients->Allows(ABinding.PeerAddress()))
        return RefuseClient(ABinding);
    TIdUDPServer::DatagramRead(AThread, AData, ABinding);
    ExchangeLimit().Traffic().Add(ctDatagrams, 1);
    ExchangeLimit().Traffic().Add(ctBytesIn, AData.size());
    NotifyRequest();
    if (SessionMode())
        SessionDatagram(AThread, AData, ABinding);
    else if (ThreadedEvent())
        StartExchange(AThread, AData, ABinding);
    else
        Exchange(AData, ABinding);
}

TIdUDPClient& TIdMappedPortUDP::PrepareClient(TIdUDPClient& AClient, const TIdMappedTarget& ATarget) const {
    AClient.SetHost(ATarget.Host);
    AClient.SetPort(ATarget.Port);
    AClient.SetReceiveTimeout(AnswerWaitMs);
    return AClient;
}

void TIdMappedPortUDP::Exchange(const TIdBytes& AData, TIdSocketHandle& ABinding) {
    TIdUDPClient client;
    PrepareClient(client, *MappedTarget()).SendBuffer(AData);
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

TIdAddresses TIdMappedPortUDP::MappedAddress(const TIdMappedTarget& ATarget) {
    return TIdResolver::Shared().ResolveNow(ATarget.Host);
}

void TIdMappedPortUDP::UseMappedAddresses(TIdUDPListenerThread& AThread, TIdUDPClient& AClient,
                                          const TIdMappedTarget& ATarget) {
    TIdAddresses addresses = MappedAddress(ATarget);
    const bool ipv6 = !addresses.empty() && addresses.front().IPv6;
    AClient.UseSocket(AThread.TakeFreshSocket(ipv6), ipv6);
    AClient.SetAddresses(std::move(addresses));
}

void TIdMappedPortUDP::StartExchange(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                                     TIdSocketHandle& ABinding) {
    TIdUDPExchangeLimit& limit = ExchangeLimit();
    if (!limit.TryAcquire()) {
        limit.Dropped();
        return;
    }
    const std::shared_ptr<const TIdMappedTarget> target = MappedTarget();
    TIdUDPClient client;
    try {
        // The system would send to port 0 as to any other and the datagram
        // would go nowhere without a word.
        if (target->Port == 0)
            throw EIdPortRequired();
        UseMappedAddresses(AThread, client, *target);
        PrepareClient(client, *target).SendBuffer(AData);
    } catch (const EIdSocketError& e) {
        limit.Release();
        // Out of sockets is an overload, counted and reported as one.
        if (platform::IsOutOfSockets(e.LastError())) {
            limit.DroppedNoSocket();
            return;
        }
        throw EIdException(ForwardFailure(*target, e.what()));
    } catch (const std::exception& e) {
        limit.Release();
        throw EIdException(ForwardFailure(*target, e.what()));
    } catch (...) {
        limit.Release();
        throw;
    }
    AThread.Exchanges().Add(client.Release(), ABinding, PeerOf(ABinding), client.ReceiveTimeout(),
                            static_cast<std::size_t>(client.BufferSize()));
}

void TIdMappedPortUDP::SessionDatagram(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                                       TIdSocketHandle& ABinding) {
    TIdUDPSessions& sessions = AThread.Sessions();
    const platform::TSocketAddress peer = PeerOf(ABinding);
    std::uint32_t session = sessions.Find(peer);
    // A session keeps the target it opened with; a new one takes today's.
    const std::shared_ptr<const TIdMappedTarget> target = MappedTarget();
    try {
        if (session == TIdUDPSessions::None) {
            TIdUDPExchangeLimit& limit = ExchangeLimit();
            if (!limit.TryAcquire()) {
                limit.Dropped();
                return;
            }
            TIdUDPClient client;
            try {
                if (target->Port == 0)
                    throw EIdPortRequired();
                // The session's socket is of the family of the address that
                // takes the first datagram.
                UseMappedAddresses(AThread, client, *target);
                // The first datagram opens and connects the socket on its way.
                PrepareClient(client, *target).SendBuffer(AData);
            } catch (...) {
                limit.Release();
                throw;
            }
            sessions.Open(client.Release(), ABinding, peer, FSessionIdleMs,
                          static_cast<std::size_t>(client.BufferSize()));
            return;
        }
        sessions.Forward(session, AData);
    } catch (const EIdSocketError& e) {
        if (platform::IsOutOfSockets(e.LastError())) {
            ExchangeLimit().DroppedNoSocket();
            return;
        }
        throw EIdException(ForwardFailure(*target, e.what()));
    } catch (const std::exception& e) {
        throw EIdException(ForwardFailure(*target, e.what()));
    }
}
