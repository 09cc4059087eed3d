#pragma once
// The deadlines of one loop's connections (a connect's time-out, a half-closed
// connection's idle bound) are checked by one timer that ticks only while some
// connection has one. A timer of their own would cost each connection two
// system calls to arm and cancel it, for bounds of seconds that a tick's
// lateness does not matter to. Internal to the event serving.

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <list>

class TIdTCPRelay;

class TIdDeadlineSweep {
public:
    static constexpr auto Tick = std::chrono::milliseconds(100);

    // The calling loop thread's own sweep.
    static TIdDeadlineSweep& OfThisLoop(asio::io_context& ALoop);

    using TEntry = std::list<TIdTCPRelay*>::iterator;
    // ARelay's CheckDeadline runs at every tick until it is unwatched.
    TEntry Watch(TIdTCPRelay* ARelay);
    void Unwatch(TEntry AEntry) { FWatched.erase(AEntry); }

private:
    explicit TIdDeadlineSweep(asio::io_context& ALoop) : FTimer(ALoop) {}
    void Arm();
    void Sweep();
    asio::steady_timer FTimer;
    std::list<TIdTCPRelay*> FWatched;
    bool FArmed = false;
};
