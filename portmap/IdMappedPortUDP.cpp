/*
 * Forwards datagrams to the mapped host and sends answers back. DatagramRead is the way in: it
 * refuses clients that are not allowed, counts and announces the rest, then either completes the
 * exchange on the spot or calls Forwarding, which leaves the open socket with the receiving
 * thread's sessions or exchanges. The bound, the drop reports and the traffic counters all sit
 * behind the one ExchangeLimit that these methods share.
 */
#include "portmap/IdMappedPortUDP.h"
#include "portmap/IdResolver.h"

namespace {

const platform::TSocketAddress& PeerOf(const TIdSocketHandle& ABinding) {
    return ABinding.PeerAddress();
}

} // namespace

TIdMappedPortUDP::TIdMappedPortUDP() {
    SetDefaultPort(DefaultMappedPort);
    SetMaxExchanges(MaxExchangesInFlight);
}

// Deactivates while this class's members and overrides still exist; an exception may not leave a
// destructor, so it is dropped.
TIdMappedPortUDP::~TIdMappedPortUDP() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

// Overwrites the bound, so a bound of the caller's own has to be set after this call.
void TIdMappedPortUDP::SetSessions(bool AValue) {
    SetSessionMode(AValue);
    SetMaxExchanges(AValue ? MaxSessionsPerMapper : MaxExchangesInFlight);
}

// An empty event is stored as null and not wrapped, since the wrapper would then call an empty
// std::function, which throws. SetOnDrop fills the same slot, so the later call wins.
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
    // Comes before the base class's handling and the counters, so a refused datagram adds nothing
    // to Traffic.
    if (FAllowedClients && !FAllowedClients->Allows(ABinding.PeerAddress()))
        return RefuseClient(ABinding);
    TIdUDPServer::DatagramRead(AThread, AData, ABinding);
    ExchangeLimit().Traffic().Add(ctDatagrams, 1);
    ExchangeLimit().Traffic().Add(ctBytesIn, AData.size());
    NotifyRequest();
    // Session mode goes to Forwarding even when ThreadedEvent is false.
    if (SessionMode() || ThreadedEvent())
        Forwarding(AThread, AData, ABinding, SessionMode());
    else
        Exchange(AData, ABinding);
}

// The receive time-out serves Exchange directly; Forwarding passes it on as the wait of the
// exchange it adds.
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
    // An address (or "localhost") was read once, when the target was set.
    if (ATarget.HasAddress)
        return {ATarget.Address};
    return TIdResolver::Shared().ResolveNow(ATarget.Host);
}

void TIdMappedPortUDP::UseMappedAddresses(TIdUDPListenerThread& AThread, TIdUDPClient& AClient,
                                          const TIdMappedTarget& ATarget) {
    TIdAddresses addresses = MappedAddress(ATarget);
    // The first address decides the socket's family: an IPv6 address in front takes an IPv6
    // socket, an empty list an IPv4 one.
    const bool ipv6 = !addresses.empty() && addresses.front().IPv6;
    AClient.UseSocket(AThread.TakeFreshSocket(ipv6), ipv6);
    AClient.SetAddresses(std::move(addresses));
}

// On true the place stays taken for the session or exchange the caller opens; on false or an
// exception none is held.
bool TIdMappedPortUDP::OpenForwarder(TIdUDPListenerThread& AThread, const TIdBytes& AData, TIdUDPClient& AClient) {
    TIdUDPExchangeLimit& limit = ExchangeLimit();
    if (!limit.TryAcquire()) {
        limit.Dropped();
        return false;
    }
    // One loaded pair serves the port test, the look-up and the send, so a change of target in
    // between cannot mix two hosts.
    const std::shared_ptr<const TIdMappedTarget> target = MappedTarget();
    try {
        // The system would send to port 0 as to any other and the datagram
        // would go nowhere without a word.
        if (target->Port == 0)
            throw EIdPortRequired();
        // The socket is of the family of the address that takes the datagram.
        UseMappedAddresses(AThread, AClient, *target);
        // The datagram opens and connects the socket on its way.
        PrepareClient(AClient, *target).SendBuffer(AData);
    } catch (...) {
        limit.Release();
        throw;
    }
    return true;
}

void TIdMappedPortUDP::Forwarding(TIdUDPListenerThread& AThread, const TIdBytes& AData, TIdSocketHandle& ABinding,
                                  bool ASession) {
    try {
        if (ASession) {
            TIdUDPSessions& sessions = AThread.Sessions();
            const platform::TSocketAddress& peer = PeerOf(ABinding);
            // A session keeps the target it opened with; a new one takes
            // today's.
            if (const std::uint32_t session = sessions.Find(peer); session != TIdUDPSessions::None) {
                // An open session already has its place and socket, so no place is taken and the
                // mapped host is not looked up again.
                sessions.Forward(session, AData);
                return;
            }
            TIdUDPClient client;
            if (OpenForwarder(AThread, AData, client))
                sessions.Open(client.Release(), ABinding, peer, FSessionIdleMs,
                              static_cast<std::size_t>(client.BufferSize()));
        } else {
            TIdUDPClient client;
            if (OpenForwarder(AThread, AData, client))
                AThread.Exchanges().Add(client.Release(), ABinding, PeerOf(ABinding), client.ReceiveTimeout(),
                                        static_cast<std::size_t>(client.BufferSize()));
        }
    } catch (const EIdSocketError& e) {
        // Out of sockets is an overload, counted and reported as one.
        if (platform::IsResourceShortage(e.LastError())) {
            // OpenForwarder has already given the place back, so the drop is only counted here and
            // nothing is raised.
            ExchangeLimit().DroppedNoSocket();
            return;
        }
        throw EIdException(ForwardFailure(*MappedTarget(), e.what()));
    } catch (const std::exception& e) {
        // The new text adds the mapped host and port, which the inner exception need not name.
        throw EIdException(ForwardFailure(*MappedTarget(), e.what()));
    }
}
