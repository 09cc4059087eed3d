// Linux: the loop is an epoll of its own. Every socket is registered once,
// edge-triggered, for reading, writing and its peer's end alike, so neither a
// wait for bytes nor one for room costs a system call; the loop learns which
// it was from the event.
#include "portmap/IdEventLoop.h"

#include "portmap/IdConnectionMemory.h"
#include "portmap/IdGlobal.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace {

// After work that was part of a conversation (a connection that has passed
// several blocks on, such as the exchanges of a lasting connection) a loop
// keeps looking for more, without sleeping, for this long. On a virtual
// machine a sleeping thread takes tens of microseconds to be woken, about as
// long as a request's whole way through the relay; an answer that follows its
// request closely is taken at once instead. A short connection (a request,
// its answer and the ends) does not make its loop look: each look is a
// system call, and a few dozen of them cost more than the connection itself.
constexpr auto SpinAfterWork = std::chrono::microseconds(50);
// ... and only while the loop serves one connection at most: a lone
// exchange is what waits on wake-ups. With more connections the next event
// is rarely far off, and the looking would take processor time that their
// peers on the same machine need more.
constexpr long SpinWhileServingAtMost = 1;
// Events taken from the system per wait.
constexpr int EventsPerWait = 64;

thread_local bool LookAfterWork = false;
thread_local int EventsOfThisWait = 0;
thread_local TIdEventLoop* ThisLoop = nullptr;

} // namespace

// The eventfd that wakes the loop for posted work and for its stop.
class TIdEventLoop::TWake : public TIdLoopWatcher {
public:
    explicit TWake(int AFd) : FFd(AFd) {}
    void Ready(std::uint32_t) override {
        std::uint64_t count;
        while (::read(FFd, &count, sizeof count) < 0 && errno == EINTR) {
        }
    }

private:
    int FFd;
};

TIdEventLoop::TIdEventLoop() {
    FPoll = ::epoll_create1(EPOLL_CLOEXEC);
    if (FPoll < 0)
        throw EIdSocketError(errno, "Could not start the event loop");
    FWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FWakeFd < 0) {
        const int error = errno;
        ::close(FPoll);
        throw EIdSocketError(error, "Could not start the event loop");
    }
    FWake = std::make_unique<TWake>(FWakeFd);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLET;
    event.data.ptr = static_cast<TIdLoopWatcher*>(FWake.get());
    if (::epoll_ctl(FPoll, EPOLL_CTL_ADD, FWakeFd, &event) != 0) {
        const int error = errno;
        ::close(FWakeFd);
        ::close(FPoll);
        throw EIdSocketError(error, "Could not start the event loop");
    }
}

TIdEventLoop::~TIdEventLoop() {
    ::close(FWakeFd);
    ::close(FPoll);
}

void TIdEventLoop::LookAfterThisWork() {
    LookAfterWork = true;
}

bool TIdEventLoop::AloneInThisWait() {
    return EventsOfThisWait == 1;
}

void TIdEventLoop::Stop() {
    FStopped.store(true);
    const std::uint64_t one = 1;
    while (::write(FWakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void TIdEventLoop::Post(TWork AWork) {
    bool first;
    {
        std::lock_guard lock(FPostLock);
        first = FPosted.empty();
        FPosted.push_back(std::move(AWork));
        FHasPosted.store(true, std::memory_order_relaxed);
    }
    // The loop's own thread runs what it posted before it waits again.
    if (first && ThisLoop != this) {
        const std::uint64_t one = 1;
        while (::write(FWakeFd, &one, sizeof one) < 0 && errno == EINTR) {
        }
    }
}

void TIdEventLoop::After(TClock::duration ADelay, TWork AWork) {
    FTimers.push_back(TTimer{TClock::now() + ADelay, std::move(AWork)});
}

void TIdEventLoop::Retire(std::shared_ptr<void> AObject) {
    FRetired.push_back(std::move(AObject));
}

void TIdEventLoop::Watch(int ASocket, TIdLoopWatcher& AWatcher, bool AShared) {
    epoll_event event{};
    event.data.ptr = &AWatcher;
    // A listening socket is watched by every loop, level-triggered: a client
    // left waiting after a loop's turn is reported again, and each client
    // wakes one loop that is waiting rather than all of them.
    event.events = AShared ? EPOLLIN | EPOLLEXCLUSIVE : EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
    if (::epoll_ctl(FPoll, EPOLL_CTL_ADD, ASocket, &event) == 0)
        return;
    if (AShared && errno == EINVAL) {
        // A system older than exclusive wake-ups: every loop is woken.
        event.events = EPOLLIN;
        if (::epoll_ctl(FPoll, EPOLL_CTL_ADD, ASocket, &event) == 0)
            return;
    }
    throw EIdSocketError(errno);
}

void TIdEventLoop::Unwatch(int ASocket) {
    epoll_event unused{};
    ::epoll_ctl(FPoll, EPOLL_CTL_DEL, ASocket, &unused); // a socket not watched needs nothing
}

bool TIdEventLoop::RunPosted() {
    // Work posted by another thread after this look wakes the loop's wait.
    if (!FHasPosted.load(std::memory_order_acquire))
        return false;
    {
        std::lock_guard lock(FPostLock);
        FRunning.swap(FPosted);
        FHasPosted.store(false, std::memory_order_relaxed);
    }
    for (TWork& work : FRunning)
        work();
    FRunning.clear();
    return true;
}

bool TIdEventLoop::RunDue(TClock::time_point ANow) {
    // Work may set new timers: the due ones are taken out first.
    auto due = std::partition(FTimers.begin(), FTimers.end(), [&](const TTimer& t) { return t.Due > ANow; });
    if (due == FTimers.end())
        return false;
    std::vector<TTimer> running(std::make_move_iterator(due), std::make_move_iterator(FTimers.end()));
    FTimers.erase(due, FTimers.end());
    for (TTimer& timer : running)
        timer.Work();
    return true;
}

int TIdEventLoop::WaitMs(TClock::time_point ANow) const {
    if (FTimers.empty())
        return -1;
    TClock::time_point first = FTimers.front().Due;
    for (const TTimer& timer : FTimers)
        first = std::min(first, timer.Due);
    if (first <= ANow)
        return 0;
    // Rounded up: a wait that ends early would only wait again.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(first - ANow).count();
    return static_cast<int>(std::min<long long>(ms, 60'000));
}

void TIdEventLoop::Run() {
    ThisLoop = this;
    TIdConnectionMemory::KeepSlotsOnThisThread();
    epoll_event events[EventsPerWait];
    bool looking = false;
    TClock::time_point lookUntil;
    while (!FStopped.load(std::memory_order_relaxed)) {
        const bool posted = FHasPosted.load(std::memory_order_acquire);
        int timeout = 0;
        if (!looking && !posted)
            timeout = WaitMs(FTimers.empty() ? TClock::time_point() : TClock::now());
        const int count = ::epoll_wait(FPoll, events, EventsPerWait, timeout);
        EventsOfThisWait = count;
        for (int i = 0; i < count; ++i)
            static_cast<TIdLoopWatcher*>(events[i].data.ptr)->Ready(events[i].events);
        RunPosted();
        if (!FTimers.empty())
            RunDue(TClock::now());
        FRetired.clear();
        if (std::exchange(LookAfterWork, false) &&
            FServing.load(std::memory_order_relaxed) <= SpinWhileServingAtMost) {
            looking = true;
            lookUntil = TClock::now() + SpinAfterWork;
        } else if (looking && (FServing.load(std::memory_order_relaxed) > SpinWhileServingAtMost ||
                               TClock::now() >= lookUntil)) {
            looking = false;
        }
    }
    TIdConnectionMemory::StopKeepingSlots();
}
