/*
 * Relays datagrams between clients and one connected socket per client, keeping each session in a
 * slot of FSlots and its key in FIndex. Find turns a peer into a slot number for Forward, Open
 * fills a slot when there is none, and Readable queues an answer that goes out with Flush or a
 * full batch. Each session also holds one place of FLimit, so End gives back slot, index entry and
 * place together. Expire and EndAll both end sessions through it.
 */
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
        // IPv4 fills the first four bytes only; the others and ScopeId stay zero, so equal peers
        // give equal keys and hashes.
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
    // The fields do not overlap: family in bits 0 to 7, port in 8 to 23, scope from 24. Family 4
    // with port 53 gives 13568 + 4 = 13572.
    const std::uint64_t rest =
        (std::uint64_t{AKey.ScopeId} << 24) ^ (std::uint64_t{AKey.Port} << 8) ^ AKey.Family;
    std::uint64_t hash = 0x9E3779B97F4A7C15ull;
    for (const std::uint64_t word : {words[0], words[1], rest}) {
        hash = (hash ^ word) * 0xFF51AFD7ED558CCDull;
        hash ^= hash >> 32;
    }
    return static_cast<std::size_t>(hash);
}

TIdUDPSessions::TIdUDPSessions(platform::TSocketPoller& APoller, TIdUDPExchangeLimit& ALimit,
                               TForwardFailure AOnFailure)
    : FLimit(ALimit), FOnFailure(std::move(AOnFailure)), FSlots(APoller, ALimit.Traffic()) {}

TIdUDPSessions::~TIdUDPSessions() {
    EndAll();
}

std::uint32_t TIdUDPSessions::Find(const platform::TSocketAddress& APeer) const {
    const auto found = FIndex.find(TIdUDPSessionKey::Of(APeer));
    return found == FIndex.end() ? None : found->second;
}

std::uint32_t TIdUDPSessions::Open(platform::TSocket AForwarder, TIdSocketHandle& ABinding,
                                   const platform::TSocketAddress& APeer, int AIdleMs, std::size_t AAnswerSize) {
    int error = 0;
    const std::uint32_t index = FSlots.Place(AForwarder, ABinding, APeer, AAnswerSize, error);
    if (index == None) {
        // Place has closed the socket already, so only the caller's place is left to give back.
        FLimit.Release();
        throw EIdSocketError(error);
    }
    TSlot& slot = FSlots[index];
    slot.Key = TIdUDPSessionKey::Of(APeer);
    try {
        // APeer must have no session yet: emplace keeps an existing entry, and the new slot could
        // not be found.
        FIndex.emplace(slot.Key, index);
    } catch (...) {
        FSlots.Free(index);
        FLimit.Release();
        throw;
    }
    FIdle = std::chrono::milliseconds(AIdleMs);
    // Equal stamps tell Expire that nothing has passed since the slot was placed.
    slot.LastTraffic = slot.Placed = TIdClock::now();
    slot.Awaiting = true;
    ++FAwaiting;
    FLimit.Traffic().Add(ctSessions, 1);
    return index;
}

void TIdUDPSessions::Forward(std::uint32_t AIndex, const TIdBytes& AData) {
    TSlot& slot = FSlots[AIndex];
    slot.LastTraffic = TIdClock::now();
    int error = 0;
    if (platform::Send(slot.Socket, AData.data(), AData.size(), error) < 0)
        throw EIdSocketError(error);
    // FAwaiting counts sessions, not datagrams: three sends without an answer add one.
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
    const std::uint32_t index = FSlots.Find(AKey);
    if (index == None)
        return; // ended already
    TSlot& slot = FSlots[index];
    std::size_t length = 0;
    int error = 0;
    const long n = FSlots.Receive(slot, length, error);
    if (n < 0) {
        if (platform::IsWouldBlock(error))
            return;
        // Most often the mapped host's port reported unreachable: the session
        // stays, since a server that restarts answers again on it.
        Answered(slot);
        // LastTraffic is left alone, so an error does not prolong the session.
        if (FOnFailure)
            FOnFailure(error);
        return;
    }
    slot.LastTraffic = TIdClock::now();
    Answered(slot);
    // Every datagram goes back, an empty one too; one longer than the
    // buffer is dropped whole.
    if (length <= slot.AnswerSize)
        FSlots.Queue(slot, length);
}

int TIdUDPSessions::Expire(TIdClock::time_point ANow) {
    while (FSlots.First() != None) {
        const std::uint32_t index = FSlots.First();
        TSlot& first = FSlots[index];
        const auto end = first.LastTraffic + FIdle;
        if (end <= ANow) {
            End(index);
            continue;
        }
        // With 30 s idle time, placed at 0 and last used at 20 s, a head seen at 30 s moves to the
        // tail with Placed 20 s; seen again unchanged, it gives 20 s to wait.
        if (first.LastTraffic != first.Placed) {
            // Had traffic since it was placed: its turn comes again later.
            FSlots.Unlink(index);
            first.Placed = first.LastTraffic;
            FSlots.Append(index);
            continue;
        }
        // Rounded up, so that 0.4 ms left gives 1 and not a wait of 0 that finds nothing to end.
        return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - ANow).count());
    }
    return -1;
}

void TIdUDPSessions::EndAll() {
    Flush();
    while (FSlots.First() != None)
        End(FSlots.First());
}

void TIdUDPSessions::End(std::uint32_t AIndex) {
    TSlot& slot = FSlots[AIndex];
    Answered(slot);
    FIndex.erase(slot.Key);
    // Answers still queued are not lost with the slot: Queue copied the peer and the binding's
    // handle.
    FSlots.Free(AIndex);
    FLimit.Release();
}
