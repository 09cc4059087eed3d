#pragma once
// What a port mapper has relayed, counted where the work happens. Each event
// loop writes only a slot of its own, on a cache line of its own, with plain
// (relaxed) loads and stores: no locked instruction and no line another
// thread writes, so counting costs a relayed block two instructions. Threads
// without a slot of their own (a thread per connection, a UDP binding's
// receiving thread) share one slot with relaxed atomic additions; each of
// their blocks or datagrams already costs system calls far dearer. A reader
// sums the slots at any time; a sum may miss the very last block, never
// count one twice.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

enum TIdCounter : std::size_t {
    ctConnections, // TCP connections accepted
    ctBytesIn,     // client to mapped host
    ctBytesOut,    // mapped host to client
    ctDatagrams,   // UDP datagrams received
    ctAnswers,     // UDP answers relayed to their clients
    ctUnanswered,  // UDP datagrams whose answer did not come in time
    ctSessions,    // UDP sessions opened
    ctCounterCount
};

class TIdTrafficCounters {
public:
    // One slot per event loop (as many as TIdIOEngine::MaxLoops), and the
    // slot of the threads without one of their own.
    static constexpr std::size_t LoopSlots = 8;
    static constexpr std::size_t SharedSlot = LoopSlots;

    // Only the thread of loop ALoop calls this for ALoop.
    void AddOwn(std::size_t ALoop, TIdCounter ACounter, std::uint64_t AValue) {
        std::atomic<std::uint64_t>& value = FSlots[ALoop].Values[ACounter];
        value.store(value.load(std::memory_order_relaxed) + AValue, std::memory_order_relaxed);
    }
    // Any thread.
    void Add(TIdCounter ACounter, std::uint64_t AValue) {
        FSlots[SharedSlot].Values[ACounter].fetch_add(AValue, std::memory_order_relaxed);
    }
    // Any thread.
    std::uint64_t Total(TIdCounter ACounter) const {
        std::uint64_t sum = 0;
        for (const TSlot& slot : FSlots)
            sum += slot.Values[ACounter].load(std::memory_order_relaxed);
        return sum;
    }

private:
    struct alignas(64) TSlot {
        std::array<std::atomic<std::uint64_t>, ctCounterCount> Values{};
    };
    std::array<TSlot, LoopSlots + 1> FSlots{};
};
