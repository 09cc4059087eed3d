#pragma once
// Exchanges in flight: datagrams already forwarded to the mapped host whose
// answers are awaited without holding anything else up. Each receiving thread
// of a UDP server keeps its own exchanges and waits for their answers in the
// same wait as for its binding's datagrams, so a thread per binding serves any
// number of exchanges. What the threads of one server share is the bound on
// exchanges in flight and the count of datagrams dropped at that bound.

#include "platform/SocketPoller.h"
#include "portmap/IdGlobal.h"
#include "portmap/IdTrafficCounters.h"
#include "portmap/IdUDPSlots.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

using TIdClock = std::chrono::steady_clock;

// The bound on exchanges in flight of one server, shared by its receiving
// threads. Thread safe, except SetOnOverload: only while inactive.
class TIdUDPExchangeLimit {
public:
    // Gets the number of datagrams dropped since the previous report, and
    // whether they were dropped for want of a socket rather than of a place.
    using TOverloadEvent = std::function<void(std::uint64_t ADropped, bool AOutOfSockets)>;
    // At most one report per this long, however many datagrams a flood
    // brings: the first drop is reported at once, the rest are summed up.
    static constexpr int ReportIntervalMs = 10000;

    // The bound in force: the one set, or the server's share of the process's
    // descriptors when that is smaller.
    int Max() const {
        const int max = FMax.load(std::memory_order_relaxed), share = FShare.load(std::memory_order_relaxed);
        return share < max ? share : max;
    }
    void SetMax(int AValue) { FMax.store(AValue, std::memory_order_relaxed); }
    void SetShare(int AValue) { FShare.store(AValue, std::memory_order_relaxed); }
    int InFlight() const { return FInFlight.load(std::memory_order_relaxed); }
    std::uint64_t DroppedTotal() const { return FDroppedTotal.load(std::memory_order_relaxed); }
    void SetOnOverload(TOverloadEvent AEvent) { FOnOverload = std::move(AEvent); }
    // What the server's threads have relayed.
    TIdTrafficCounters& Traffic() { return FTraffic; }
    const TIdTrafficCounters& Traffic() const { return FTraffic; }

    // Takes a place for a new exchange; false when Max are in flight.
    bool TryAcquire();
    void Release();
    // Counts a datagram dropped for want of a place.
    void Dropped();
    // Counts a datagram dropped because the process had no socket left.
    void DroppedNoSocket();
    // Reports the datagrams dropped since the last report when a report is
    // due, or at once with AForce. Returns how many milliseconds until the
    // next report could be due while drops wait for one, or -1.
    int Report(TIdClock::time_point ANow, bool AForce = false);

private:
    std::atomic<int> FMax{0};
    std::atomic<int> FShare{0x7FFFFFFF};
    std::atomic<int> FInFlight{0};
    std::atomic<std::uint64_t> FDroppedPending{0};
    std::atomic<std::uint64_t> FNoSocketPending{0};
    std::atomic<std::uint64_t> FDroppedTotal{0};
    std::mutex FReportLock;
    bool FReported = false;                 // guarded by FReportLock
    TIdClock::time_point FLastReport;       // guarded by FReportLock
    TOverloadEvent FOnOverload;
    TIdTrafficCounters FTraffic;
};

// What an exchange keeps besides its socket and client: when its wait ends.
struct TIdUDPExchange {
    TIdClock::time_point Deadline;
};

// The exchanges waiting on one receiving thread. Used only by that thread.
class TIdUDPExchanges {
public:
    // Gets the error a forwarding socket reported instead of an answer.
    using TForwardFailure = std::function<void(int AError)>;
    TIdUDPExchanges(platform::TSocketPoller& APoller, TIdUDPExchangeLimit& ALimit, TForwardFailure AOnFailure);
    // Ends every exchange still waiting.
    ~TIdUDPExchanges();
    TIdUDPExchanges(const TIdUDPExchanges&) = delete;
    TIdUDPExchanges& operator=(const TIdUDPExchanges&) = delete;

    // Takes over AForwarder, a datagram socket connected to the mapped host
    // that has sent the request, with a place of the limit already taken. Its
    // first datagram within AWaitMs, when it holds 1 to AAnswerSize bytes, is
    // sent from ABinding's socket to APeer. Every exchange of one thread must
    // wait equally long (they end in the order they began). Raises when the
    // socket cannot be watched; the socket and the place are released then.
    void Add(platform::TSocket AForwarder, TIdSocketHandle& ABinding, const platform::TSocketAddress& APeer,
             int AWaitMs, std::size_t AAnswerSize);
    // The forwarding socket named by AKey is readable: takes the answer to
    // be relayed and ends the exchange.
    void Readable(std::uint64_t AKey);
    // Relays the answers taken since the last call, those of one binding in
    // as few calls as the system allows. Readable calls it when its store is
    // full; the thread calls it once it has looked at every readable socket.
    void Flush() { FSlots.Flush(); }
    // Ends every exchange whose wait is over at ANow. Returns how many
    // milliseconds until the next one's wait is over, or -1 when none waits.
    int Expire(TIdClock::time_point ANow);
    void EndAll();
    std::size_t Count() const { return FSlots.Count(); }

private:
    // ACloseLater: the socket is closed by the next Flush, after the answer
    // has gone, rather than on the answer's way.
    void End(std::uint32_t AIndex, bool ACloseLater = false);

    TIdUDPExchangeLimit& FLimit;
    TForwardFailure FOnFailure;
    // The waiting exchanges in deadline order.
    TIdUDPSlots<TIdUDPExchange> FSlots;
};
