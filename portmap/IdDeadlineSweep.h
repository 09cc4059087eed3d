#pragma once
// The deadlines of one loop's connections (a connect's time-out, a half-closed
// connection's idle bound) are checked by one timer that ticks only while some
// connection has one. A timer of their own would cost each connection two
// system calls to arm and cancel it, for bounds of seconds that a tick's
// lateness does not matter to. Internal to the event serving.

#include "portmap/IdEventLoop.h"

#include <chrono>
#include <list>

class TIdTCPRelay;

class TIdDeadlineSweep {
public:
    static constexpr auto Tick = std::chrono::milliseconds(100);

    // The calling loop thread's own sweep.
    static TIdDeadlineSweep& OfThisLoop(TIdEventLoop& ALoop);

    using TEntry = std::list<TIdTCPRelay*>::iterator;
    // ARelay's CheckDeadline runs at every tick until it is unwatched.
    TEntry Watch(TIdTCPRelay* ARelay);
    void Unwatch(TEntry AEntry) { FWatched.erase(AEntry); }

private:
    explicit TIdDeadlineSweep(TIdEventLoop& ALoop) : FLoop(ALoop) {}
    void Arm();
    void Sweep();
    TIdEventLoop& FLoop;
    std::list<TIdTCPRelay*> FWatched;
    bool FArmed = false;
};
