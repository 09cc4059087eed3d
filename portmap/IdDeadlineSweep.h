#pragma once
// The deadlines of one loop's connections (a connect's time-out, a half-closed
// connection's idle bound) are checked by one timer that ticks only while some
// connection has one. A timer of their own would cost each connection two
// system calls to arm and cancel it, for bounds of seconds that a tick's
// lateness does not matter to. Internal to the event serving.

#include "portmap/IdEventLoop.h"

#include <chrono>

class TIdTCPRelay;

class TIdDeadlineSweep {
public:
    static constexpr auto Tick = std::chrono::milliseconds(100);

    // A watched relay's place among the watched: kept in the relay itself, so
    // watching takes no memory of its own.
    struct TEntry {
        TIdTCPRelay* Relay = nullptr;
        TEntry* Previous = nullptr;
        TEntry* Next = nullptr;
    };

    // The calling loop thread's own sweep.
    static TIdDeadlineSweep& OfThisLoop(TIdEventLoop& ALoop);

    // ARelay's CheckDeadline runs at every tick until AEntry is unwatched.
    // AEntry is not watched already.
    void Watch(TEntry& AEntry, TIdTCPRelay* ARelay);
    void Unwatch(TEntry& AEntry);

private:
    explicit TIdDeadlineSweep(TIdEventLoop& ALoop) : FLoop(ALoop) {}
    void Arm();
    void Sweep();
    TIdEventLoop& FLoop;
    TEntry FWatched{nullptr, &FWatched, &FWatched}; // the ring's own end: no relay
    bool FArmed = false;
};
