// Linux: the loop is an io_uring of its own where the system has a usable
// one, else an epoll. Every socket is watched once, for reading, writing and
// its peer's end alike, so neither a wait for bytes nor one for room costs a
// system call; the loop learns which it was from the event.
//
// On the ring each turn of the loop is one io_uring_enter: what the turn
// queued (new watches, their ends, closes, and the relay's connects and
// sends of whole messages) is handed over and the next
// completions are waited for in the same call, where epoll needs an
// epoll_ctl for each change besides its wait. A watch is a multishot poll,
// reported as epoll's edge-triggered registration would be; a completion
// finds its watcher through the loop's table of operations, never through a
// pointer of its own, so a report for a watch that has ended is dropped.
#include "portmap/IdEventLoop.h"

#include "platform/Ring.h"
#include "portmap/IdConnectionMemory.h"
#include "portmap/IdGlobal.h"
#include "portmap/IdRingOperations.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <unordered_map>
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
// Submission entries of a loop's ring (completions: four times as many).
// A full queue is handed over early, so this bounds no connection count.
constexpr unsigned RingEntries = 256;
// What a socket's watch asks for: what the epoll path registers.
constexpr std::uint32_t WatchedEvents = EPOLLIN | EPOLLOUT | EPOLLRDHUP;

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

// The loop's ring, while Run serves it there.
struct TIdEventLoop::TRingState {
    enum TTag : std::uint32_t { tgWake, tgPoll, tgSend, tgConnect };
    struct TWatch {
        int Socket = -1;
        TIdLoopWatcher* Watcher = nullptr;
        bool Shared = false;
        bool Exclusive = false;
        TIdRingOperations::TOwner Owner = 0;
        // What a send or connect in flight reads: the kernel may read it
        // until the completion, so it goes with the watch, which outlives its
        // end until then. Made for the operation and freed after it, so an
        // idle socket's watch holds none.
        struct TTransfer {
            TIdBytes Sending;
            bool MoreFollows = false;
            bool Connecting = false;
            sockaddr_storage Target{};
        };
        std::unique_ptr<TTransfer> Transfer;
        // Frees the transfer once neither operation needs it.
        void Done() {
            if (Transfer && Transfer->Sending.empty() && !Transfer->Connecting)
                Transfer.reset();
        }
    };

    // A new watch of ASocket for AWatcher, with its owner in the table of
    // operations; nothing is queued yet. Raises when ASocket is watched.
    std::unique_ptr<TWatch> NewWatch(int ASocket, TIdLoopWatcher& AWatcher, bool AShared) {
        if (Find(ASocket) != nullptr)
            throw EIdSocketError(EEXIST);
        auto watch = std::make_unique<TWatch>();
        watch->Socket = ASocket;
        watch->Watcher = &AWatcher;
        watch->Shared = AShared;
        watch->Exclusive = AShared;
        watch->Owner = Operations.AddOwner(watch.get());
        return watch;
    }
    // Queues the poll of AWatch: multishot for a connection's socket, which
    // stays in flight and reports each change as epoll's edge-triggered
    // registration does; one-shot for a shared listener, asked again after
    // each report, so a client left waiting is reported again, as by the
    // level-triggered registration, and each client wakes one loop.
    int Arm(TWatch& AWatch) {
        int error = 0;
        io_uring_sqe* entry = Ring.Entry(error);
        if (entry == nullptr)
            return error;
        entry->opcode = IORING_OP_POLL_ADD;
        entry->fd = AWatch.Socket;
        if (AWatch.Shared) {
            entry->poll32_events = EPOLLIN | (AWatch.Exclusive ? EPOLLEXCLUSIVE : 0u);
        } else {
            entry->poll32_events = WatchedEvents;
            entry->len = IORING_POLL_ADD_MULTI;
        }
        entry->user_data = Operations.Start(AWatch.Owner, tgPoll);
        return 0;
    }
    // All of AWatch.Sending, the kernel retrying a short send by itself
    // (MSG_WAITALL, 5.18; an older kernel's short send is queued again).
    int QueueSend(TWatch& AWatch) {
        int error = 0;
        io_uring_sqe* entry = Ring.Entry(error);
        if (entry == nullptr)
            return error;
        entry->opcode = IORING_OP_SEND;
        entry->fd = AWatch.Socket;
        const TWatch::TTransfer& transfer = *AWatch.Transfer;
        entry->addr = reinterpret_cast<std::uint64_t>(transfer.Sending.data());
        entry->len = static_cast<std::uint32_t>(transfer.Sending.size());
        entry->msg_flags = MSG_NOSIGNAL | MSG_WAITALL | (transfer.MoreFollows ? MSG_MORE : 0);
        entry->user_data = Operations.Start(AWatch.Owner, tgSend);
        return 0;
    }
    // A send of AWatch's has completed with AResult: the rest of a short one
    // goes again; otherwise its bytes are freed and its watcher told. The
    // watch may be gone once the watcher has been told.
    void SendEnded(TWatch& AWatch, std::int32_t AResult) {
        TIdBytes& sending = AWatch.Transfer->Sending;
        int error = AResult < 0 ? -AResult : 0;
        if (AResult == 0 && !sending.empty())
            error = EPIPE;
        if (AResult > 0 && static_cast<std::size_t>(AResult) < sending.size()) {
            sending.erase(sending.begin(), sending.begin() + AResult);
            error = -QueueSend(AWatch);
            if (error == 0)
                return;
        }
        TIdBytes().swap(sending);
        AWatch.Done();
        AWatch.Watcher->Sent(error);
    }
    // The read of the wake-up eventfd, kept in flight while the loop runs.
    int ArmWake(int AFd) {
        int error = 0;
        io_uring_sqe* entry = Ring.Entry(error);
        if (entry == nullptr)
            return error;
        entry->opcode = IORING_OP_READ;
        entry->fd = AFd;
        entry->addr = reinterpret_cast<std::uint64_t>(&WakeCount);
        entry->len = sizeof WakeCount;
        entry->user_data = Operations.Start(WakeOwner, tgWake);
        return 0;
    }
    // Ends the watch of ASocket, if any: its poll is cancelled in the next
    // submission, and what it still reports is dropped.
    void End(int ASocket) {
        if (Find(ASocket) == nullptr)
            return;
        std::unique_ptr<TWatch> watch = std::move(Watches[static_cast<std::size_t>(ASocket)]);
        // A cancel the ring had no room for leaves the poll in flight until
        // its socket reports again, when the report is dropped.
        int error = 0;
        if (!Operations.End(watch->Owner, Ring, error))
            Ending.emplace(watch.get(), std::move(watch));
    }

    std::uint64_t WakeCount = 0;
    TIdRingOperations::TOwner WakeOwner = 0;
    TWatch* Find(int ASocket) const {
        const auto index = static_cast<std::size_t>(ASocket);
        return ASocket >= 0 && index < Watches.size() ? Watches[index].get() : nullptr;
    }
    void Put(int ASocket, std::unique_ptr<TWatch> AWatch) {
        const auto index = static_cast<std::size_t>(ASocket);
        if (index >= Watches.size())
            Watches.resize(index + 1);
        Watches[index] = std::move(AWatch);
    }
    // By socket: descriptors are small numbers, used again as they free, so
    // a slot each costs less than a hash table's node and bucket.
    std::vector<std::unique_ptr<TWatch>> Watches;
    // Ended watches whose poll the kernel has not yet given back.
    std::unordered_map<TWatch*, std::unique_ptr<TWatch>> Ending;
    std::vector<io_uring_cqe> Completed;
    TIdRingOperations Operations;
    // Last: closed first, so the kernel holds no buffer above when they go.
    platform::TRing Ring;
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
    if (FRing) {
        auto watch = FRing->NewWatch(ASocket, AWatcher, AShared);
        const int error = FRing->Arm(*watch);
        if (error != 0) {
            int ignored = 0;
            FRing->Operations.End(watch->Owner, FRing->Ring, ignored);
            throw EIdSocketError(-error);
        }
        FRing->Put(ASocket, std::move(watch));
        return;
    }
    epoll_event event{};
    event.data.ptr = &AWatcher;
    // A listening socket is watched by every loop, level-triggered: a client
    // left waiting after a loop's turn is reported again, and each client
    // wakes one loop that is waiting rather than all of them.
    event.events = AShared ? EPOLLIN | EPOLLEXCLUSIVE : WatchedEvents | EPOLLET;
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
    if (FRing) {
        const TRingState::TWatch* found = FRing->Find(ASocket);
        const bool shared = found != nullptr && found->Shared;
        FRing->End(ASocket);
        // A listening socket is closed by the thread that stops its server as
        // soon as every loop has let go of it, and its port may be bound again
        // at once: the poll, which holds the socket, must be gone by then, not
        // at this loop's next wait. The kernel's deferred work runs with it,
        // which frees the cancelled poll.
        if (shared)
            FRing->Ring.SubmitAndWait(0, 0);
        return;
    }
    epoll_event unused{};
    ::epoll_ctl(FPoll, EPOLL_CTL_DEL, ASocket, &unused); // a socket not watched needs nothing
}

// On epoll the close ends the registration by itself. On the ring the poll
// holds the socket's file: it is cancelled first, and the close follows in
// the same submission, so the socket's end leaves within this turn.
void TIdEventLoop::Close(int ASocket) {
    if (ASocket < 0)
        return;
    if (FRing) {
        FRing->End(ASocket);
        int error = 0;
        if (io_uring_sqe* entry = FRing->Ring.Entry(error)) {
            entry->opcode = IORING_OP_CLOSE;
            entry->fd = ASocket;
            entry->user_data = TIdRingOperations::OwnUserData;
            return;
        }
    }
    ::close(ASocket);
}

// The connect is queued ahead of the watch's poll: a poll of a socket not
// yet connecting would report it hung up and writable at once.
bool TIdEventLoop::WatchConnecting(int ASocket, TIdLoopWatcher& AWatcher, const platform::TSocketAddress& ATarget) {
    if (!FRing || FRing->Ring.Room(2) != 0)
        return false;
    auto watch = FRing->NewWatch(ASocket, AWatcher, false);
    watch->Transfer = std::make_unique<TRingState::TWatch::TTransfer>();
    watch->Transfer->Connecting = true;
    const socklen_t length = platform::ToSystemAddress(ATarget, watch->Transfer->Target);
    int error = 0;
    io_uring_sqe* entry = FRing->Ring.Entry(error);
    entry->opcode = IORING_OP_CONNECT;
    entry->fd = ASocket;
    entry->addr = reinterpret_cast<std::uint64_t>(&watch->Transfer->Target);
    entry->off = length;
    entry->user_data = FRing->Operations.Start(watch->Owner, TRingState::tgConnect);
    FRing->Arm(*watch);
    FRing->Put(ASocket, std::move(watch));
    return true;
}

bool TIdEventLoop::Send(int ASocket, TIdBytes& ABytes, bool AMoreFollows) {
    if (!FRing)
        return false;
    TRingState::TWatch* watch = FRing->Find(ASocket);
    if (watch == nullptr || (watch->Transfer && !watch->Transfer->Sending.empty()))
        return false;
    if (!watch->Transfer)
        watch->Transfer = std::make_unique<TRingState::TWatch::TTransfer>();
    watch->Transfer->Sending.swap(ABytes);
    watch->Transfer->MoreFollows = AMoreFollows;
    if (FRing->QueueSend(*watch) == 0)
        return true;
    watch->Transfer->Sending.swap(ABytes);
    watch->Done();
    return false;
}

void TIdEventLoop::OpenRing() {
    auto ring = std::make_unique<TRingState>();
    std::string reason; // the epoll path serves as well: nothing to tell
    // Without deferred task work every completion interrupts the thread on
    // its own, and the ring costs more per connection than epoll does.
    if (!ring->Ring.Open(RingEntries, reason) || !ring->Ring.DefersTaskRun())
        return;
    // A read of a descriptor that does not block may be answered at once
    // with EAGAIN, where the kernel does not wait for it itself; the ring's
    // read is to wait. Nothing else reads it while the loop is on the ring.
    const int flags = ::fcntl(FWakeFd, F_GETFL);
    if (flags < 0 || ::fcntl(FWakeFd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return;
    ring->WakeOwner = ring->Operations.AddOwner(nullptr);
    if (ring->ArmWake(FWakeFd) != 0) {
        ::fcntl(FWakeFd, F_SETFL, flags);
        return;
    }
    FRing = std::move(ring);
}

void TIdEventLoop::CloseRing() {
    if (!FRing)
        return;
    // The ring goes first: the kernel gives up what it held for the loop.
    FRing.reset();
    // A later Run may wait on epoll, whose wake-up reads without blocking.
    const int flags = ::fcntl(FWakeFd, F_GETFL);
    if (flags >= 0)
        ::fcntl(FWakeFd, F_SETFL, flags | O_NONBLOCK);
}

void TIdEventLoop::WaitOnRing(int ATimeoutMs) {
    TRingState& ring = *FRing;
    const std::int64_t timeout = ATimeoutMs < 0 ? -1 : std::int64_t{ATimeoutMs} * 1'000'000;
    ring.Ring.SubmitAndWait(ATimeoutMs == 0 ? 0 : 1, timeout);
    // Taken out first: a watcher's work queues new entries, and it is to know
    // how many reports came with its own.
    ring.Completed.clear();
    ring.Ring.ForEachCompletion([&](const io_uring_cqe& c) { ring.Completed.push_back(c); });
    // What the kernel reported, as epoll would count it: the ring's answers
    // to the loop's own cancels and closes are no news of a socket.
    EventsOfThisWait = static_cast<int>(
        std::count_if(ring.Completed.begin(), ring.Completed.end(), [](const io_uring_cqe& c) {
            return c.user_data != TIdRingOperations::OwnUserData && c.res >= 0;
        }));
    for (const io_uring_cqe& completion : ring.Completed) {
        const TIdRingOperations::TTaken taken = ring.Operations.Take(completion);
        if (taken.Outcome == TIdRingOperations::ocDrained) {
            ring.Ending.erase(static_cast<TRingState::TWatch*>(taken.Context));
            continue;
        }
        if (taken.Outcome != TIdRingOperations::ocDelivered)
            continue;
        if (taken.Tag == TRingState::tgWake) {
            // Posted work and the stop are looked for by every turn.
            ring.ArmWake(FWakeFd);
            continue;
        }
        auto& watch = *static_cast<TRingState::TWatch*>(taken.Context);
        if (taken.Tag == TRingState::tgSend) {
            ring.SendEnded(watch, taken.Result);
            continue;
        }
        if (taken.Tag == TRingState::tgConnect) {
            watch.Transfer->Connecting = false;
            watch.Done();
            watch.Watcher->Connected(taken.Result < 0 ? -taken.Result : 0);
            continue;
        }
        const TIdRingOperations::TOwner owner = watch.Owner;
        const int socket = watch.Socket;
        if (taken.Result == -EINVAL && watch.Exclusive) {
            // A system older than exclusive wake-ups: every loop is woken.
            watch.Exclusive = false;
            ring.Arm(watch);
            continue;
        }
        // A poll that failed ends here: its watcher is told of a failure.
        const std::uint32_t events =
            taken.Result < 0 ? EPOLLERR | EPOLLHUP : static_cast<std::uint32_t>(taken.Result);
        watch.Watcher->Ready(events);
        if (!taken.Final || taken.Result < 0)
            continue;
        // The watcher may have ended its watch, or watched a new socket of
        // the same number; only the same watch is asked again.
        TRingState::TWatch* standing = ring.Find(socket);
        if (standing != nullptr && standing->Owner == owner)
            ring.Arm(*standing);
    }
}

void TIdEventLoop::WaitOnEpoll(int ATimeoutMs) {
    epoll_event events[EventsPerWait];
    const int count = ::epoll_wait(FPoll, events, EventsPerWait, ATimeoutMs);
    EventsOfThisWait = count;
    for (int i = 0; i < count; ++i)
        static_cast<TIdLoopWatcher*>(events[i].data.ptr)->Ready(events[i].events);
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
    // Here, on the thread that will submit to it: the kernel binds a ring
    // with a single issuer to the thread that made it.
    OpenRing();
    bool looking = false;
    TClock::time_point lookUntil;
    while (!FStopped.load(std::memory_order_relaxed)) {
        const bool posted = FHasPosted.load(std::memory_order_acquire);
        int timeout = 0;
        if (!looking && !posted)
            timeout = WaitMs(FTimers.empty() ? TClock::time_point() : TClock::now());
        if (FRing)
            WaitOnRing(timeout);
        else
            WaitOnEpoll(timeout);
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
    CloseRing();
    TIdConnectionMemory::StopKeepingSlots();
}
