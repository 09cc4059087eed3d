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

#include "portmap/IdResolver.h"
#include "portmap/IdUDPServer.h"

#include <mutex>
#include <optional>

using TNotifyEvent = std::function<void(class TIdMappedPortUDP&)>;
// (the mapper, datagrams dropped since the previous report)
using TIdUDPOverloadEvent = std::function<void(class TIdMappedPortUDP&, std::uint64_t)>;
// (the mapper, datagrams dropped since the previous report, whether the
// process had no socket left for them rather than the bound no place)
using TIdUDPDropEvent = std::function<void(class TIdMappedPortUDP&, std::uint64_t, bool)>;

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

    TIdMappedPortUDP();
    ~TIdMappedPortUDP() override;

    const std::string& MappedHost() const { return FMappedHost; }
    void SetMappedHost(const std::string& AValue) { FMappedHost = AValue; }
    std::uint16_t MappedPort() const { return FMappedPort; }
    void SetMappedPort(std::uint16_t AValue) { FMappedPort = AValue; }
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

    // Names the mapped host and port.
    std::string ForwardFailureText(int AError) const override;

protected:
    virtual void NotifyRequest();
    void DatagramRead(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                      TIdSocketHandle& ABinding) override;

private:
    TIdUDPClient& PrepareClient(TIdUDPClient& AClient) const;
    // Serialised: the whole exchange, answer wait included, on this thread.
    void Exchange(const TIdBytes& AData, TIdSocketHandle& ABinding);
    // Concurrent: sends the request and leaves the wait to AThread.
    void StartExchange(TIdUDPListenerThread& AThread, const TIdBytes& AData, TIdSocketHandle& ABinding);

    // The addresses the concurrent handling sends to, from the process's
    // shared resolver (IdResolver.h); raises as the look-up did.
    TIdAddresses MappedAddress();
    // "Forwarding a datagram to host:port failed: " and AReason.
    std::string ForwardFailure(const std::string& AReason) const;

    std::uint16_t FMappedPort = 0;
    std::string FMappedHost;
    TNotifyEvent FOnRequest;
};
