#pragma once
// The UDP port mapper: every datagram is sent on to MappedHost:MappedPort from
// a fresh socket; the first answer from exactly that address and port, if it
// comes within AnswerWaitMs, goes back to the sender from the binding the
// datagram arrived on. Nothing is kept between datagrams.
//
// Two ways of handling, chosen with ThreadedEvent before activation:
// - false (the default): serialised. Each datagram is handled to its end,
//   answer wait included, on the program's main thread, one after another
//   across every mapper of the process.
// - true: concurrent. The receiving thread fires the events, sends the
//   request and leaves the exchange waiting on itself (IdUDPExchange.h), so
//   exchanges never wait for each other; at most MaxExchanges are in flight
//   per mapper, and datagrams beyond that are dropped and counted.
//
// Session mode (SetSessions, on the concurrent handling) keeps instead one
// forwarding socket per client address and port on a binding: the client's
// first datagram opens it, connected to the mapped host as resolved then;
// the client's later datagrams go through it; every datagram the mapped host
// sends on it, however many and whenever, goes back to the client from that
// binding; it ends after SessionIdleTimeoutMs without traffic either way, or
// when the mapper stops. For protocols whose server answers more than once
// or speaks on its own (VPNs, QUIC, SIP, games).

#include "portmap/IdAllowedClients.h"
#include "portmap/IdMappedTarget.h"
#include "portmap/IdResolver.h"
#include "portmap/IdUDPServer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

using TNotifyEvent = std::function<void(class TIdMappedPortUDP&)>;
// (the mapper, datagrams dropped since the previous report)
using TIdUDPOverloadEvent = std::function<void(class TIdMappedPortUDP&, std::uint64_t)>;
// (the mapper, datagrams dropped since the previous report, whether the
// process had no socket left for them rather than the bound no place)
using TIdUDPDropEvent = std::function<void(class TIdMappedPortUDP&, std::uint64_t, bool)>;
// (the mapper, the binding whose peer is the client refused)
using TIdUDPRefusedEvent = std::function<void(class TIdMappedPortUDP&, const TIdSocketHandle&)>;

class TIdMappedPortUDP : public TIdUDPServer {
public:
    // How long a datagram waits for its answer: long enough for a distant
    // resolver or game server to answer. In the serialised handling an
    // unanswered datagram holds up every other one of the process for this
    // long; in the concurrent handling it only holds its place in the bound.
    static constexpr int AnswerWaitMs = 2000;
    static constexpr std::uint16_t DefaultMappedPort = 53;
    // Exchanges in flight per mapper in the concurrent handling. Each holds a
    // socket (a descriptor and a few kilobytes of the system's memory) for up
    // to the answer wait, so a mapper carries up to 16384 / 2 s = 8192
    // unanswered datagrams a second beside any number of answered ones
    // before it drops: room for a tenth of the requests going unanswered at
    // the highest rates this program forwards, while a flood of datagrams
    // nobody answers costs at most this many sockets, never threads.
    static constexpr int MaxExchangesInFlight = 16384;
    // The concurrent handling looks the mapped host up at most once per
    // this long (a failed look-up too), not for every datagram: a look-up
    // holds up every datagram of its binding while it runs. A name's new
    // address is followed within this time. The answer is the process's
    // shared resolver's, so other mappers' look-ups of the name serve too.
    static constexpr int ResolveIntervalMs = TIdResolver::CacheMs;
    // Sessions open per mapper at most. Each holds a socket (a descriptor and
    // a few kilobytes of the system's memory while its queue is empty) for
    // the whole idle time, minutes rather than the two seconds of an
    // exchange, so this many are the clients of a large VPN or game service
    // at 16 MB or so of the system's memory; the mapper's share of the
    // process's descriptors lowers it further. Past it, new clients'
    // datagrams are dropped and counted, and the sessions open are left
    // alone: UDP senders are easily forged, so ending the oldest idle
    // session to make room would let a flood from made-up addresses end
    // every real client's session, while dropping leaves them untouched
    // and new clients get in as soon as idle sessions end.
    static constexpr int MaxSessionsPerMapper = 16384;
    static constexpr int DefaultSessionIdleMs = 120000;

    TIdMappedPortUDP();
    ~TIdMappedPortUDP() override;

    std::string MappedHost() const { return FTarget.Load()->Host; }
    void SetMappedHost(const std::string& AValue) { FTarget.Store(AValue, MappedPort()); }
    std::uint16_t MappedPort() const { return FTarget.Load()->Port; }
    void SetMappedPort(std::uint16_t AValue) { FTarget.Store(MappedHost(), AValue); }
    // Host and port as one pair. Setting them while active sends later
    // datagrams to the new pair; exchanges in flight wait for their answer
    // from the pair they were sent to.
    std::shared_ptr<const TIdMappedTarget> MappedTarget() const { return FTarget.Load(); }
    void SetMappedTarget(const std::string& AHost, std::uint16_t APort) { FTarget.Store(AHost, APort); }
    void SetOnRequest(TNotifyEvent AEvent) { FOnRequest = std::move(AEvent); }

    // The bound of the concurrent handling: the one set, or this mapper's
    // share of the process's descriptors when that is smaller (see
    // TIdUDPServer::DescriptorShare). Lowering it while active leaves the
    // exchanges already in flight to end as they would.
    int MaxExchanges() const { return ExchangeLimit().Max(); }
    void SetMaxExchanges(int AValue) { ExchangeLimit().SetMax(AValue); }
    int ExchangesInFlight() const { return ExchangeLimit().InFlight(); }
    // Datagrams dropped at the bound since activation of this object.
    std::uint64_t DroppedDatagrams() const { return ExchangeLimit().DroppedTotal(); }
    // Datagrams, answers and bytes since this object was made.
    const TIdTrafficCounters& Traffic() const { return ExchangeLimit().Traffic(); }
    // Fired when datagrams were dropped at the bound: at once for the first,
    // then at most once per TIdUDPExchangeLimit::ReportIntervalMs with the
    // number dropped since, and at deactivation for the rest. Runs on a
    // receiving thread, or on the deactivating one. Set only while inactive.
    // Datagrams dropped because the process had no socket left are not
    // reported here but only to SetOnDrop, which tells the two apart.
    void SetOnOverload(TIdUDPOverloadEvent AEvent);
    // As SetOnOverload, for both kinds of drop; replaces it.
    void SetOnDrop(TIdUDPDropEvent AEvent);

    // Session mode; set only while inactive. Switching it sets the bound to
    // MaxSessionsPerMapper or MaxExchangesInFlight.
    bool Sessions() const { return SessionMode(); }
    void SetSessions(bool AValue);
    int SessionIdleTimeoutMs() const { return FSessionIdleMs; }
    void SetSessionIdleTimeoutMs(int AValue) { FSessionIdleMs = AValue; }
    // In session mode the bound counts sessions: these name the same bound
    // as MaxExchanges.
    int MaxSessions() const { return MaxExchanges(); }
    void SetMaxSessions(int AValue) { SetMaxExchanges(AValue); }
    int SessionsOpen() const { return SessionMode() ? ExchangeLimit().InFlight() : 0; }
    // Sessions opened since this object was made.
    std::uint64_t SessionsTotal() const { return Traffic().Total(ctSessions); }

    // The clients served; null (the default) or an empty list: every one. A
    // datagram from any other client is dropped on arrival, before an
    // exchange or a session is made for it, and counted. Set before
    // activation.
    const std::shared_ptr<const TIdAllowedClients>& AllowedClients() const { return FAllowedClients; }
    void SetAllowedClients(std::shared_ptr<const TIdAllowedClients> AValue) {
        FAllowedClients = std::move(AValue);
    }
    // Datagrams dropped because their client was not allowed.
    std::uint64_t NotAllowedDatagrams() const { return FNotAllowed.load(std::memory_order_relaxed); }
    // Fired on the receiving thread for each of them; set before activation.
    void SetOnClientRefused(TIdUDPRefusedEvent AEvent) { FOnClientRefused = std::move(AEvent); }

    // Names the mapped host and port.
    std::string ForwardFailureText(int AError) const override;

protected:
    virtual void NotifyRequest();
    void DatagramRead(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                      TIdSocketHandle& ABinding) override;

private:
    TIdUDPClient& PrepareClient(TIdUDPClient& AClient, const TIdMappedTarget& ATarget) const;
    // Serialised: the whole exchange, answer wait included, on this thread.
    void Exchange(const TIdBytes& AData, TIdSocketHandle& ABinding);
    // Concurrent: sends the request and leaves the wait for its answer to
    // AThread's exchanges, or, in session mode (ASession), sends it through
    // the client's session, opened now if it has none.
    void Forwarding(TIdUDPListenerThread& AThread, const TIdBytes& AData, TIdSocketHandle& ABinding, bool ASession);
    // Takes a place of the bound and has AClient send AData to the mapped
    // host from a fresh socket; false when the bound is reached (the datagram
    // is counted as dropped). Raises as the look-up or the send did, with the
    // place given back.
    bool OpenForwarder(TIdUDPListenerThread& AThread, const TIdBytes& AData, TIdUDPClient& AClient);

    // The addresses the concurrent handling sends to: the target's own when
    // its host is an address, else from the process's shared resolver
    // (IdResolver.h); raises as the look-up did.
    static TIdAddresses MappedAddress(const TIdMappedTarget& ATarget);
    // Gives AClient the mapped host's addresses, and a socket from AThread's
    // stock of the family of the first. Raises as the look-up did.
    static void UseMappedAddresses(TIdUDPListenerThread& AThread, TIdUDPClient& AClient,
                                   const TIdMappedTarget& ATarget);
    // "Forwarding a datagram to host:port failed: " and AReason.
    static std::string ForwardFailure(const TIdMappedTarget& ATarget, const std::string& AReason);

    void RefuseClient(const TIdSocketHandle& ABinding);

    TIdMappedTargetCell FTarget;
    std::shared_ptr<const TIdAllowedClients> FAllowedClients;
    std::atomic<std::uint64_t> FNotAllowed{0};
    TIdUDPRefusedEvent FOnClientRefused;
    TNotifyEvent FOnRequest;
    int FSessionIdleMs = DefaultSessionIdleMs;
};
