#include "portmap/IdUDPSession.h"

#include <cstring>

TIdUDPSessionKey TIdUDPSessionKey::Of(const platform::TSocketAddress& APeer) {
    TIdUDPSessionKey key;
    if (APeer.IPv6) {
        key.Family = 6;
        key.Address = APeer.Address6;
        key.ScopeId = APeer.ScopeId;
    } else {
        key.Family = 4;
        std::memcpy(key.Address.data(), &APeer.Address, sizeof APeer.Address);
    }
    key.Port = APeer.Port;
    return key;
}

std::size_t TIdUDPSessionKeyHash::operator()(const TIdUDPSessionKey& AKey) const noexcept {
    // The key in three words, each multiplied in and its high bits folded
    // down: every datagram of a session looks it up, so a word at a time
    // rather than a byte.
    std::uint64_t words[2];
    std::memcpy(words, AKey.Address.data(), sizeof words);
    const std::uint64_t rest =
        (std::uint64_t{AKey.ScopeId} << 24) ^ (std::uint64_t{AKey.Port} << 8) ^ AKey.Family;
    std::uint64_t hash = 0x9E3779B97F4A7C15ull;
    for (const std::uint64_t word : {words[0], words[1], rest}) {
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
    }
    return static_cast<std::size_t>(hash);
}

namespace {

std::uint64_t KeyOf(std::uint32_t AIndex, std::uint32_t AGeneration) {
    return (std::uint64_t{AGeneration} << 32) | AIndex;
}

} // namespace

TIdUDPSessions::TIdUDPSessions(platform::TSocketPoller& APoller, TIdUDPExchangeLimit& ALimit,
                               TForwardFailure AOnFailure)
    : FPoller(APoller), FLimit(ALimit), FOnFailure(std::move(AOnFailure)), FAnswers(AnswerBatch),
      FOutgoing(AnswerBatch), FFrom(AnswerBatch) {}

TIdUDPSessions::~TIdUDPSessions() {
    EndAll();
}

std::uint32_t TIdUDPSessions::Find(const platform::TSocketAddress& APeer) const {
    const auto found = FIndex.find(TIdUDPSessionKey::Of(APeer));
    return found == FIndex.end() ? None : found->second;
}

std::uint32_t TIdUDPSessions::Open(platform::TSocket AForwarder, TIdSocketHandle& ABinding,
                                   const platform::TSocketAddress& APeer, int AIdleMs, std::size_t AAnswerSize) {
    std::uint32_t index;
    if (!FFree.empty()) {
        index = FFree.back();
        FFree.pop_back();
    } else {
        index = static_cast<std::uint32_t>(FSlots.size());
        FSlots.emplace_back();
    }
    TSlot& slot = FSlots[index];
    // Generation 0 is never used, so no key equals a small key of the
    // thread's own (its binding) or the poller's wake-up key.
    slot.Generation = slot.Generation >= 0xFFFFFFFEu ? 1 : slot.Generation + 1;
    try {
        FIndex.emplace(TIdUDPSessionKey::Of(APeer), index);
    } catch (...) {
        platform::CloseSocket(AForwarder);
        FFree.push_back(index);
        FLimit.Release();
        throw;
    }
    if (const int error = FPoller.Add(AForwarder, KeyOf(index, slot.Generation))) {
        FIndex.erase(TIdUDPSessionKey::Of(APeer));
        platform::CloseSocket(AForwarder);
        FFree.push_back(index);
        FLimit.Release();
        throw EIdSocketError(error);
    }
    FIdle = std::chrono::milliseconds(AIdleMs);
    slot.Socket = AForwarder;
    slot.Binding = &ABinding;
    slot.Peer = APeer;
    slot.Key = TIdUDPSessionKey::Of(APeer);
    slot.LastTraffic = slot.Placed = TIdClock::now();
    slot.AnswerSize = AAnswerSize;
    slot.Awaiting = true;
    ++FAwaiting;
    Append(index);
    ++FCount;
    FLimit.Traffic().Add(ctSessions, 1);
    return index;
}

void TIdUDPSessions::Forward(std::uint32_t AIndex, const TIdBytes& AData) {
    TSlot& slot = FSlots[AIndex];
    slot.LastTraffic = TIdClock::now();
    int error = 0;
    if (platform::Send(slot.Socket, AData.data(), AData.size(), error) < 0)
        throw EIdSocketError(error);
    if (!slot.Awaiting) {
        slot.Awaiting = true;
        ++FAwaiting;
    }
}

void TIdUDPSessions::Answered(TSlot& ASlot) {
    if (ASlot.Awaiting) {
        ASlot.Awaiting = false;
        --FAwaiting;
    }
}

void TIdUDPSessions::Readable(std::uint64_t AKey) {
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
    // One datagram per wake-up: the wait reports the socket again while more
    // are queued, and a second read only to hear that none is left would
    // cost a call per answer.
    const long n = platform::ReceiveFrom(slot.Socket, answer.data(), slot.AnswerSize, from, length, error);
    if (n < 0) {
        if (platform::IsWouldBlock(error))
            return;
        // Most often the mapped host's port reported unreachable: the session
        // stays, since a server that restarts answers again on it.
        Answered(slot);
        if (FOnFailure)
            FOnFailure(error);
        return;
    }
    slot.LastTraffic = TIdClock::now();
    Answered(slot);
    // Every datagram goes back, an empty one too; one longer than the
    // buffer is dropped whole.
    if (length > slot.AnswerSize)
        return;
    FOutgoing[FPending] = platform::TDatagram{answer.data(), answer.size(), length, slot.Peer};
    FFrom[FPending] = slot.Binding->Handle();
    ++FPending;
    FLimit.Traffic().Add(ctAnswers, 1);
    FLimit.Traffic().Add(ctBytesOut, length);
    if (FPending == AnswerBatch)
        Flush();
}

void TIdUDPSessions::Flush() {
    for (std::size_t first = 0; first < FPending;) {
        std::size_t end = first + 1;
        while (end < FPending && FFrom[end] == FFrom[first])
            ++end;
        platform::SendManyTo(FFrom[first], &FOutgoing[first],
                             static_cast<int>(end - first)); // a failure loses the datagram
        first = end;
    }
    FPending = 0;
}

int TIdUDPSessions::Expire(TIdClock::time_point ANow) {
    while (FFirst != None) {
        TSlot& first = FSlots[FFirst];
        const auto end = first.LastTraffic + FIdle;
        if (end <= ANow) {
            End(FFirst);
            continue;
        }
        if (first.LastTraffic != first.Placed) {
            // Had traffic since it was placed: its turn comes again later.
            const std::uint32_t index = FFirst;
            Unlink(index);
            first.Placed = first.LastTraffic;
            Append(index);
            continue;
        }
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - ANow).count());
    }
    return -1;
}

void TIdUDPSessions::EndAll() {
    Flush();
    while (FFirst != None)
        End(FFirst);
}

void TIdUDPSessions::Unlink(std::uint32_t AIndex) {
    TSlot& slot = FSlots[AIndex];
    if (slot.Prev != None)
        FSlots[slot.Prev].Next = slot.Next;
    else
        FFirst = slot.Next;
    if (slot.Next != None)
        FSlots[slot.Next].Prev = slot.Prev;
    else
        FLast = slot.Prev;
    slot.Prev = slot.Next = None;
}

void TIdUDPSessions::Append(std::uint32_t AIndex) {
    TSlot& slot = FSlots[AIndex];
    slot.Prev = FLast;
    slot.Next = None;
    if (FLast != None)
        FSlots[FLast].Next = AIndex;
    else
        FFirst = AIndex;
    FLast = AIndex;
}

void TIdUDPSessions::End(std::uint32_t AIndex) {
    TSlot& slot = FSlots[AIndex];
    Answered(slot);
    FPoller.CloseWatched(slot.Socket);
    slot.Socket = platform::InvalidSocket;
    slot.Binding = nullptr;
    FIndex.erase(slot.Key);
    Unlink(AIndex);
    FFree.push_back(AIndex);
    --FCount;
    FLimit.Release();
}
