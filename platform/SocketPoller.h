#pragma once
// One thread's wait on many sockets at once: epoll on Linux, WSAPoll on
// Windows. The thread that owns the poller adds sockets, waits and closes them;
// any other thread may only Wake it. Readable means a datagram or an error
// (such as a port-unreachable report on a connected datagram socket) waits.

#include "platform/Sockets.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class TSocketPoller {
public:
    TSocketPoller();
    // Closes the poller itself; the sockets it watches stay with their owners.
    ~TSocketPoller();
    TSocketPoller(const TSocketPoller&) = delete;
    TSocketPoller& operator=(const TSocketPoller&) = delete;

    // Sets up the wait and its wake-up; 0 or the system's error code.
    int Open();
    // Watches ASocket for reading; Wait hands AKey back when it is readable.
    int Add(TSocket ASocket, std::uint64_t AKey);
    // Stops watching ASocket and closes it (on Linux the close alone does both).
    void CloseWatched(TSocket ASocket);
    // Stops watching ASocket and leaves it open.
    void Remove(TSocket ASocket);
    // Waits at most ATimeoutMs (-1: no limit) until a watched socket is
    // readable or Wake is called; AReady gets the keys of the readable ones
    // (empty after a time-out or a wake-up). 0 or the system's error code.
    int Wait(int ATimeoutMs, std::vector<std::uint64_t>& AReady);
    // Any thread: the current Wait, or the next one, returns at once.
    void Wake();

private:
    // epoll and an eventfd on Linux; on Windows the WSAPoll set with a
    // datagram socket connected to itself as the wake-up.
    struct TState;
    std::unique_ptr<TState> FState;
};

} // namespace platform
