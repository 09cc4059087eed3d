#pragma once
// One event loop of the process: a thread that runs the work of the
// connections placed on it, work posted to it, and its timers.
// Internal to the network layer.
//
// On Linux the loop is our own: an io_uring of its own where the system has a
// usable one, else an epoll; either way every socket is watched once, for
// everything it may report (IdEventLoopLinux.cpp). A socket's bytes are then
// read only when the system has said they are there, and a wait for them
// costs no system call at all. On Windows the loop is
// Asio's completion port, and sockets are Asio's (IdEventLoopWindows.cpp).

#include "portmap/IdGlobal.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#ifdef _WIN32
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#endif

// What a socket registered with a loop is told (Linux).
class TIdLoopWatcher {
public:
    // The loop's thread: the socket has become readable, writable, its peer
    // has ended its stream, or it failed (AEvents holds epoll's bits). Each
    // change is told once: what is not taken now is told again only when
    // something new happens on the socket.
    virtual void Ready(std::uint32_t AEvents) = 0;
    // The loop's thread: the send the loop made for the socket (Send) has
    // ended: AError 0 when every byte went, else the system's error.
    virtual void Sent(int AError) { (void)AError; }
    // The loop's thread: the connect the loop made for the socket
    // (WatchConnecting) has ended: AError 0 when it was made.
    virtual void Connected(int AError) { (void)AError; }

protected:
    ~TIdLoopWatcher() = default;
};

class TIdEventLoop {
public:
    using TClock = std::chrono::steady_clock;
    using TWork = std::function<void()>;

    TIdEventLoop();
    ~TIdEventLoop();
    TIdEventLoop(const TIdEventLoop&) = delete;
    TIdEventLoop& operator=(const TIdEventLoop&) = delete;

    // The loop's thread: runs until Stop.
    void Run();
    // Any thread.
    void Stop();
    // Any thread: AWork runs on the loop's thread, after what was posted
    // before it.
    void Post(TWork AWork);
    // The loop's thread: AWork runs there once ADelay has passed. Not
    // cancelled: the work itself checks whether it is still wanted.
    void After(TClock::duration ADelay, TWork AWork);
    // The loop's thread: AObject lives on until the loop has dealt with
    // everything the system reported with the event at hand, which may still
    // name it.
    void Retire(std::shared_ptr<void> AObject);

    // Connections served on this loop, which decide whether it looks for
    // more after work. Any thread.
    void Serving(int ADelta) { FServing.fetch_add(ADelta, std::memory_order_relaxed); }

    // A loop's thread, in work that is part of a conversation: the loop looks
    // for the answer briefly before it sleeps. Other work lets it sleep at once.
    static void LookAfterThisWork();
#ifndef _WIN32
    // A loop's thread, in a watcher's Ready: the system reported nothing else
    // with this event, so the loop has no other work at hand.
    static bool AloneInThisWait();
#endif

#ifdef _WIN32
    asio::io_context& Context() { return FContext; }
#else
    // The loop's thread: AWatcher is told of ASocket's events from now until
    // Unwatch or Close. Raises EIdSocketError. AShared: a listening socket
    // that every loop watches; one loop is woken per client.
    void Watch(int ASocket, TIdLoopWatcher& AWatcher, bool AShared = false);
    // The loop's thread. No report of ASocket reaches its watcher after this.
    void Unwatch(int ASocket);
    // The loop's thread: ends the watch of ASocket and closes it, its only
    // descriptor. A watched socket is closed here and never by close(2)
    // alone: on the ring the watch holds the socket's file, and the stream
    // would not end (no FIN, no reset) until the watch did.
    void Close(int ASocket);
    // The loop's thread: whether the loop runs on its ring now.
    bool OnRing() const { return FRing != nullptr; }
    // The loop's thread, on the ring only: as Watch, with ASocket connected
    // to ATarget first, in the turn's submission, and its watcher told the
    // outcome by Connected. False, with nothing queued or watched, when the
    // ring has no room. Raises as Watch.
    bool WatchConnecting(int ASocket, TIdLoopWatcher& AWatcher, const platform::TSocketAddress& ATarget);
    // The loop's thread, on the ring only: every byte of ABytes goes to the
    // watched ASocket in the turn's submission; the loop keeps the bytes
    // until then (ABytes is left empty) and tells the socket's watcher by
    // Sent. AMoreFollows: the end of the stream follows at once, and the
    // bytes may wait for it. One send of a socket at a time. False, with
    // ABytes as it was, when the ring took no entry.
    bool Send(int ASocket, TIdBytes& ABytes, bool AMoreFollows);
#endif

private:
    struct TTimer {
        TClock::time_point Due;
        TWork Work;
    };
    std::atomic<long> FServing{0};
    std::atomic<bool> FStopped{false};
#ifdef _WIN32
    asio::io_context FContext{1};
    asio::executor_work_guard<asio::io_context::executor_type> FWork{FContext.get_executor()};
#else
    class TWake;
    struct TRingState;
    // The ring is opened on the loop's thread as Run starts and closed as it
    // ends; without one the loop waits on its epoll.
    void OpenRing();
    void CloseRing();
    void WaitOnRing(int ATimeoutMs);
    void WaitOnEpoll(int ATimeoutMs);
    // What the loop's thread alone touches between its waits.
    bool RunPosted();
    bool RunDue(TClock::time_point ANow);
    int WaitMs(TClock::time_point ANow) const;
    void Wait(int ATimeoutMs);

    int FPoll = -1;
    int FWakeFd = -1;
    std::unique_ptr<TWake> FWake;
    std::mutex FPostLock;
    std::vector<TWork> FPosted; // guarded by FPostLock
    // FPosted is not empty, set under FPostLock: a turn of the loop with
    // nothing posted (most of them) looks without taking the lock.
    std::atomic<bool> FHasPosted{false};
    std::vector<TWork> FRunning;
    std::vector<TTimer> FTimers;
    std::vector<std::shared_ptr<void>> FRetired;
    // Only while Run serves the loop on its ring; null on epoll.
    std::unique_ptr<TRingState> FRing;
#endif
};
