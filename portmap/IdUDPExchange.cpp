#include "portmap/IdUDPExchange.h"

bool TIdUDPExchangeLimit::TryAcquire() {
    int current = FInFlight.load(std::memory_order_relaxed);
    do {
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
    if (!AForce && FReported && ANow < due)
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(due - ANow).count());
    const std::uint64_t dropped = FDroppedPending.exchange(0, std::memory_order_relaxed);
    const std::uint64_t noSocket = FNoSocketPending.exchange(0, std::memory_order_relaxed);
    if (dropped == 0 && noSocket == 0)
        return -1;
    FReported = true;
    FLastReport = ANow;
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

namespace {

std::uint64_t KeyOf(std::uint32_t AIndex, std::uint32_t AGeneration) {
    return (std::uint64_t{AGeneration} << 32) | AIndex;
}

} // namespace

TIdUDPExchanges::TIdUDPExchanges(platform::TSocketPoller& APoller, TIdUDPExchangeLimit& ALimit,
                                 TForwardFailure AOnFailure)
    : FPoller(APoller), FLimit(ALimit), FOnFailure(std::move(AOnFailure)), FAnswers(AnswerBatch),
      FOutgoing(AnswerBatch), FFrom(AnswerBatch) {}

TIdUDPExchanges::~TIdUDPExchanges() {
    EndAll();
}

void TIdUDPExchanges::Add(platform::TSocket AForwarder, TIdSocketHandle& ABinding,
                          const platform::TSocketAddress& APeer, int AWaitMs, std::size_t AAnswerSize) {
    std::uint32_t index;
    if (!FFree.empty()) {
        index = FFree.back();
        FFree.pop_back();
    } else {
        index = static_cast<std::uint32_t>(FSlots.size());
        FSlots.emplace_back();
    }
    TSlot& slot = FSlots[index];
    // Generation 0 is never used, so no exchange key equals a small key of the
    // thread's own (its binding) or the poller's wake-up key.
    slot.Generation = slot.Generation >= 0xFFFFFFFEu ? 1 : slot.Generation + 1;
    if (const int error = FPoller.Add(AForwarder, KeyOf(index, slot.Generation))) {
        platform::CloseSocket(AForwarder);
        FFree.push_back(index);
        FLimit.Release();
        throw EIdSocketError(error);
    }
    slot.Socket = AForwarder;
    slot.Binding = &ABinding;
    slot.Peer = APeer;
    slot.Deadline = TIdClock::now() + std::chrono::milliseconds(AWaitMs);
    slot.AnswerSize = AAnswerSize;
    slot.Prev = FLast;
    slot.Next = None;
    if (FLast != None)
        FSlots[FLast].Next = index;
    else
        FFirst = index;
    FLast = index;
    ++FCount;
}

void TIdUDPExchanges::Readable(std::uint64_t AKey) {
    const auto index = static_cast<std::uint32_t>(AKey);
    if (index >= FSlots.size())
        return;
    TSlot& slot = FSlots[index];
    if (slot.Socket == platform::InvalidSocket || slot.Generation != static_cast<std::uint32_t>(AKey >> 32))
        return; // ended already
    TIdBytes& answer = FAnswers[FPending];
    if (answer.size() < slot.AnswerSize)
        answer.resize(slot.AnswerSize);
    platform::TSocketAddress from;
    std::size_t length = 0;
    int error = 0;
    const long n = platform::ReceiveFrom(slot.Socket, answer.data(), slot.AnswerSize, from, length, error);
    if (n < 0 && platform::IsWouldBlock(error))
        return; // nothing after all: go on waiting
    // An error (the mapped host's port unreachable, most often) ends the wait
    // at once; an empty answer or one too long for the buffer is not relayed.
    if (n >= 0 && length > 0 && length <= slot.AnswerSize) {
        FOutgoing[FPending] = platform::TDatagram{answer.data(), answer.size(), length, slot.Peer};
        FFrom[FPending] = slot.Binding->Handle();
        ++FPending;
        FLimit.Traffic().Add(ctAnswers, 1);
        FLimit.Traffic().Add(ctBytesOut, length);
    } else {
        FLimit.Traffic().Add(ctUnanswered, 1);
    }
    End(index, true);
    if (n < 0 && FOnFailure)
        FOnFailure(error);
    if (FPending == AnswerBatch)
        Flush();
}

void TIdUDPExchanges::Flush() {
    for (std::size_t first = 0; first < FPending;) {
        std::size_t end = first + 1;
        while (end < FPending && FFrom[end] == FFrom[first])
            ++end;
        platform::SendManyTo(FFrom[first], &FOutgoing[first],
                             static_cast<int>(end - first)); // a failure loses the answer
        first = end;
    }
    FPending = 0;
    for (const platform::TSocket socket : FClosing)
        FPoller.CloseWatched(socket);
    FClosing.clear();
}

int TIdUDPExchanges::Expire(TIdClock::time_point ANow) {
    while (FFirst != None) {
        const TSlot& first = FSlots[FFirst];
        if (first.Deadline > ANow)
            return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(first.Deadline - ANow).count());
        FLimit.Traffic().Add(ctUnanswered, 1);
        End(FFirst);
    }
    return -1;
}

void TIdUDPExchanges::EndAll() {
    Flush();
    while (FFirst != None)
        End(FFirst);
}

void TIdUDPExchanges::End(std::uint32_t AIndex, bool ACloseLater) {
    TSlot& slot = FSlots[AIndex];
    if (ACloseLater)
        FClosing.push_back(slot.Socket);
    else
        FPoller.CloseWatched(slot.Socket);
    slot.Socket = platform::InvalidSocket;
    slot.Binding = nullptr;
    if (slot.Prev != None)
        FSlots[slot.Prev].Next = slot.Next;
    else
        FFirst = slot.Next;
    if (slot.Next != None)
        FSlots[slot.Next].Prev = slot.Prev;
    else
        FLast = slot.Prev;
    FFree.push_back(AIndex);
    --FCount;
    FLimit.Release();
}
