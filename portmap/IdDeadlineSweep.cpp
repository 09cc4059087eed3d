#include "portmap/IdDeadlineSweep.h"

#include "portmap/IdTCPRelay.h"

#include <memory>

TIdDeadlineSweep& TIdDeadlineSweep::OfThisLoop(TIdEventLoop& ALoop) {
    thread_local std::unique_ptr<TIdDeadlineSweep> sweep;
    if (!sweep)
        sweep.reset(new TIdDeadlineSweep(ALoop));
    return *sweep;
}

TIdDeadlineSweep::TEntry TIdDeadlineSweep::Watch(TIdTCPRelay* ARelay) {
    const TEntry entry = FWatched.insert(FWatched.end(), ARelay);
    if (!FArmed)
        Arm();
    return entry;
}

void TIdDeadlineSweep::Arm() {
    FArmed = true;
    FLoop.After(Tick, [this] { Sweep(); });
}

void TIdDeadlineSweep::Sweep() {
    FArmed = false;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = FWatched.begin(); it != FWatched.end();) {
        // Ending the connection takes it off the list and may release it.
        const std::shared_ptr<TIdTCPRelay> relay = (*it++)->shared_from_this();
        relay->CheckDeadline(now);
    }
    if (!FWatched.empty() && !FArmed)
        Arm();
}
