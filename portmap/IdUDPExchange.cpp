/*
 * Bounds the exchanges in flight and ends each one by answer, error, deadline or shutdown. The
 * caller takes a place with TryAcquire before Add; Add gives it back when the socket cannot be
 * placed, and End does so for an exchange that was. Drops are counted without a lock, and Report
 * later hands the sums to the overload event.
 */
#include "portmap/IdUDPExchange.h"

bool TIdUDPExchangeLimit::TryAcquire() {
    int current = FInFlight.load(std::memory_order_relaxed);
    do {
        // A failed exchange below reloads current, so the bound is tested again on each try. With
        // Max at 2 and 1 in flight, two threads may both read 1; one stores 2, the other then sees
        // 2 and gets false.
        if (current >= Max())
            return false;
    } while (!FInFlight.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
    return true;
}

void TIdUDPExchangeLimit::Release() {
    FInFlight.fetch_sub(1, std::memory_order_relaxed);
}

void TIdUDPExchangeLimit::Dropped() {
    FDroppedPending.fetch_add(1, std::memory_order_relaxed);
    FDroppedTotal.fetch_add(1, std::memory_order_relaxed);
}

void TIdUDPExchangeLimit::DroppedNoSocket() {
    FNoSocketPending.fetch_add(1, std::memory_order_relaxed);
    // The total covers both causes of a drop; only the pending counts tell them apart.
    FDroppedTotal.fetch_add(1, std::memory_order_relaxed);
}

int TIdUDPExchangeLimit::Report(TIdClock::time_point ANow, bool AForce) {
    if (FDroppedPending.load(std::memory_order_relaxed) == 0 && FNoSocketPending.load(std::memory_order_relaxed) == 0)
        return -1;
    std::unique_lock lock(FReportLock, std::defer_lock);
    if (AForce)
        lock.lock();
    else if (!lock.try_lock())
        return ReportIntervalMs; // another thread is reporting right now
    const auto due = FLastReport + std::chrono::milliseconds(ReportIntervalMs);
    // Rounded up, so that 0.3 ms left gives 1 and not a wait of 0 that would spin. A report 4 s
    // ago gives 6000.
    if (!AForce && FReported && ANow < due)
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - ANow).count());
    // Reading and zeroing in one step leaves a drop counted meanwhile for the next report.
    const std::uint64_t dropped = FDroppedPending.exchange(0, std::memory_order_relaxed);
    const std::uint64_t noSocket = FNoSocketPending.exchange(0, std::memory_order_relaxed);
    if (dropped == 0 && noSocket == 0)
        return -1;
    FReported = true;
    FLastReport = ANow;
    // The event runs with FReportLock held, so it must not call Report. Without an event the
    // pending counts are still used up.
    if (FOnOverload) {
        try {
            if (dropped > 0)
                FOnOverload(dropped, false);
            if (noSocket > 0)
                FOnOverload(noSocket, true);
        } catch (...) {
            // A report that fails is lost; the exchanges go on.
        }
    }
    return ReportIntervalMs;
}

TIdUDPExchanges::TIdUDPExchanges(platform::TSocketPoller& APoller, TIdUDPExchangeLimit& ALimit,
                                 TForwardFailure AOnFailure)
    : FLimit(ALimit), FOnFailure(std::move(AOnFailure)), FSlots(APoller, ALimit.Traffic()) {}

TIdUDPExchanges::~TIdUDPExchanges() {
    EndAll();
}

void TIdUDPExchanges::Add(platform::TSocket AForwarder, TIdSocketHandle& ABinding,
                          const platform::TSocketAddress& APeer, int AWaitMs, std::size_t AAnswerSize) {
    int error = 0;
    const std::uint32_t index = FSlots.Place(AForwarder, ABinding, APeer, AAnswerSize, error);
    if (index == FSlots.None) {
        FLimit.Release();
        throw EIdSocketError(error);
    }
    FSlots[index].Deadline = TIdClock::now() + std::chrono::milliseconds(AWaitMs);
}

void TIdUDPExchanges::Readable(std::uint64_t AKey) {
    const std::uint32_t index = FSlots.Find(AKey);
    if (index == FSlots.None)
        return; // ended already
    auto& slot = FSlots[index];
    std::size_t length = 0;
    int error = 0;
    const long n = FSlots.Receive(slot, length, error);
    if (n < 0 && platform::IsWouldBlock(error))
        return; // nothing after all: go on waiting
    // An error (the mapped host's port unreachable, most often) ends the wait
    // at once; an empty answer or one too long for the buffer is not relayed.
    if (n >= 0 && length > 0 && length <= slot.AnswerSize)
        FSlots.Queue(slot, length);
    else
        FLimit.Traffic().Add(ctUnanswered, 1);
    // The slot is freed here, so nothing may use it afterwards; error is a local copy and outlives
    // it.
    End(index, true);
    if (n < 0 && FOnFailure)
        FOnFailure(error);
}

int TIdUDPExchanges::Expire(TIdClock::time_point ANow) {
    while (FSlots.First() != FSlots.None) {
        const auto& first = FSlots[FSlots.First()];
        // A deadline equal to ANow has passed. Looking at the first slot is enough because the
        // slots are in deadline order.
        if (first.Deadline > ANow)
            return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(first.Deadline - ANow).count());
        FLimit.Traffic().Add(ctUnanswered, 1);
        End(FSlots.First());
    }
    return -1;
}

void TIdUDPExchanges::EndAll() {
    // Answers already queued still go out; the exchanges ended below are not counted as
    // unanswered.
    Flush();
    while (FSlots.First() != FSlots.None)
        End(FSlots.First());
}

void TIdUDPExchanges::End(std::uint32_t AIndex, bool ACloseLater) {
    FSlots.Free(AIndex, ACloseLater);
    FLimit.Release();
}
