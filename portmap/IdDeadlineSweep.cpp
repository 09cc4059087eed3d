/*
 * Links watched relays into a ring through their own entries and checks each from a one-shot
 * timer, armed again while the ring is not empty.
 */
#include "portmap/IdDeadlineSweep.h"

#include "portmap/IdTCPRelay.h"

#include <memory>

TIdDeadlineSweep& TIdDeadlineSweep::OfThisLoop(TIdEventLoop& ALoop) {
    thread_local std::unique_ptr<TIdDeadlineSweep> sweep;
    // ALoop counts only on a thread's first call.
    if (!sweep)
        sweep.reset(new TIdDeadlineSweep(ALoop));
    return *sweep;
}

void TIdDeadlineSweep::Watch(TEntry& AEntry, TIdTCPRelay* ARelay) {
    AEntry.Relay = ARelay;
    // Joins at the tail; an empty ring's end points to itself, so it needs no special case.
    AEntry.Previous = FWatched.Previous;
    AEntry.Next = &FWatched;
    FWatched.Previous->Next = &AEntry;
    FWatched.Previous = &AEntry;
    if (!FArmed)
        Arm();
}

void TIdDeadlineSweep::Unwatch(TEntry& AEntry) {
    AEntry.Previous->Next = AEntry.Next;
    AEntry.Next->Previous = AEntry.Previous;
    // Nulls the links, so a second Unwatch must not follow without a Watch.
    AEntry = TEntry{};
}

void TIdDeadlineSweep::Arm() {
    FArmed = true;
    FLoop.After(Tick, [this] { Sweep(); });
}

void TIdDeadlineSweep::Sweep() {
    // Cleared first, so a Watch during the checks can arm the next tick; the test at the end then
    // avoids a second timer.
    FArmed = false;
    const auto now = std::chrono::steady_clock::now();
    for (TEntry* entry = FWatched.Next; entry != &FWatched;) {
        // Ending the connection takes it off the list and may release it.
        const std::shared_ptr<TIdTCPRelay> relay = entry->Relay->shared_from_this();
        // Read before the check, which may null this entry's Next.
        entry = entry->Next;
        relay->CheckDeadline(now);
    }
    if (FWatched.Next != &FWatched && !FArmed)
        Arm();
}
