#pragma once
// Linux only. A thin io_uring over the raw system calls (no liburing): one
// ring, its submission and completion queues mapped into the process, owned
// by the one thread that submits to it and reaps it.
//
// Why a ring. On a machine whose every system call pays for page-table
// isolation (about 1.3-2.4 us per call here, no PCID), a short relayed TCP
// connection costs more in the entries and exits of its ~14 epoll-model calls
// (accept, connect, receives, sends, shutdown, closes, epoll_ctl, epoll_wait)
// than in the work they do. A completion model queues each step as an entry
// and hands the whole turn's batch to the kernel in one io_uring_enter, which
// also waits for the next completions: one call per turn of the loop instead
// of one per step. The gain is the batching alone: the same ring entered once
// per operation costs more than epoll does, so a loop should only move to the
// ring whole, never piece by piece.
//
// The two setup flags. IORING_SETUP_SINGLE_ISSUER (6.0) promises that one
// thread submits; IORING_SETUP_DEFER_TASKRUN (6.1, needs the first) then keeps
// the completions' task work until that thread enters the ring to wait, and
// runs it there in one batch, instead of interrupting the thread whenever a
// socket wakes one of its requests. Together they cut a fifth to a third of a
// ring forwarder's CPU per connection. Open tries them first and falls back to
// a ring without them (5.11 or later) where the kernel refuses them.
// Consequences for the user: every call on a ring, Open included, comes from
// one thread (the kernel refuses the others with EEXIST), and completions
// become visible only inside SubmitAndWait, never by looking at the queue
// alone.
//
// Why Open runs on the thread that submits. The kernel records the single
// issuer at creation; a ring created elsewhere would have to be created
// disabled (IORING_SETUP_R_DISABLED) and enabled by a register call on its
// thread, with a window in which every submission fails. A loop opens its
// ring first thing on its own thread (where its per-loop buffers and pipes
// are made already; the loop object itself is built on the starting thread),
// and when that fails it takes the epoll path for itself: one place decides,
// no register call, no ring in a half-ready state.
//
// The fallback. Open returns false with a reason fit for a log line when the
// system has no usable ring: the kernel has none (ENOSYS), a seccomp filter or
// the kernel.io_uring_disabled sysctl forbids it (EPERM), the memory for it is
// refused, the kernel lacks the wait with a timeout (5.11), or it lacks one of
// the operations a relay needs (RequiredOperations, asked with
// IORING_REGISTER_PROBE). The caller then keeps the epoll path. Setting the
// environment variable TARNWICK_NO_IO_URING to anything but empty or "0"
// forces that fallback, for tests and for administrators who want the epoll
// path on a kernel with a ring.
//
// What a completion model must mind (each pinned by a test): an operation in
// flight holds its own reference to its file, so a close, by close(2) or
// through the ring, ends no stream while a receive is pending on the socket;
// a shutdown through the ring does (the receive completes with 0), or a
// cancel first. Buffers stay until the operation's last completion is taken.
// A shutdown through the ring never runs within the submission: the kernel
// hands it to a worker thread of the ring, which looks its descriptor up only
// then, after a close queued behind it has run and maybe after the number
// was given to a new socket (a relay that shut its sockets down there cut
// other connections short); a shutdown is shutdown(2) at once. A send,
// receive, connect, accept, poll, cancel or close of a socket runs within
// the submission, in the order queued.
// A multishot operation is in flight for as long as its completions carry
// IORING_CQE_F_MORE.
//
// Debian 12's <linux/io_uring.h> (6.1) has every constant used here; one
// from a later kernel is to be defined beside its use, with that kernel's
// version. No entry point here throws; failures are negative errno values
// or false.

#ifdef __linux__

#include <linux/io_uring.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace platform {

// The environment variable that forces the epoll path (see above).
inline constexpr const char* NoRingVariable = "TARNWICK_NO_IO_URING";

class TRing {
public:
    // Operations the relay's loop will submit; a kernel missing one of them
    // has no usable ring. READ is for the loop's wake-up eventfd, TIMEOUT for
    // deadlines kept in the ring.
    static constexpr std::uint8_t RequiredOperations[] = {
        IORING_OP_NOP,         IORING_OP_ACCEPT,       IORING_OP_CONNECT, IORING_OP_RECV,
        IORING_OP_SEND,        IORING_OP_SHUTDOWN,     IORING_OP_CLOSE,   IORING_OP_POLL_ADD,
        IORING_OP_POLL_REMOVE, IORING_OP_ASYNC_CANCEL, IORING_OP_READ,    IORING_OP_TIMEOUT,
    };

    TRing() = default;
    // Unmaps and closes the ring, on any thread once its own has done with
    // it; the kernel cancels what is still in flight, so buffers of
    // operations in flight are to be freed only after this.
    ~TRing();
    TRing(const TRing&) = delete;
    TRing& operator=(const TRing&) = delete;

    // How Open sets the ring up: the fastest the kernel has, or plain, as
    // kernels before 6.1 have it (for tests and comparisons of the two).
    enum TSetup { rsFastest, rsPlain };

    // On the thread that will submit: a ring with at least AEntries
    // submission entries (rounded up to a power of two) and four times as many
    // completion entries. False with AReason set when there is no usable ring.
    bool Open(unsigned AEntries, std::string& AReason, TSetup ASetup = rsFastest);
    bool IsOpen() const { return FDescriptor >= 0; }
    // Whether the ring runs with single issuer and deferred task work.
    bool DefersTaskRun() const { return FDefersTaskRun; }
    // Whether an accept may be multishot (IORING_ACCEPT_MULTISHOT, 5.19;
    // recognised by IORING_OP_SOCKET, which the same release added).
    bool MultishotAccept() const { return Supports(IORING_OP_SOCKET); }
    bool Supports(std::uint8_t AOperation) const;

    // A cleared entry to fill, queued for the next submission. When the queue
    // is full it first submits what is queued; null only when the kernel takes
    // none of it (AError then holds the negative errno).
    io_uring_sqe* Entry(int& AError);
    // Makes room for ACount entries, handing what is queued to the kernel
    // first if there is too little: entries that must reach the kernel
    // together, in their order, are then taken by Entry without a
    // submission between them. 0, or the negative errno as for Entry.
    int Room(unsigned ACount);
    // Entries filled and not yet handed to the kernel.
    unsigned Queued() const;
    // Hands every queued entry to the kernel and waits until at least
    // AWaitFor completions are there or ATimeoutNs nanoseconds have passed
    // (negative: no limit); AWaitFor 0 only runs the kernel's deferred work
    // and returns. 0 also after the time-out or a signal (the completions
    // there are then fewer), or a negative errno.
    int SubmitAndWait(unsigned AWaitFor, std::int64_t ATimeoutNs);

    // Goes through the completions that are there, each handed to AVisit as
    // a copy after its slot was given back to the kernel, so AVisit may queue
    // new entries (not wait: those come in the next round). Returns how many
    // there were.
    template <class TVisit> unsigned ForEachCompletion(TVisit&& AVisit);

private:
    void Close();
    int Enter(unsigned ASubmit, unsigned AWaitFor, unsigned AFlags, const void* AArgument, std::size_t ASize);

    int FDescriptor = -1;
    bool FDefersTaskRun = false;
    std::uint64_t FSupported[4] = {}; // one bit per operation code the kernel supports

    // The mapped rings. Heads and tails the kernel writes are read with
    // acquire, those we write are stored with release: the kernel pairs them
    // with its own barriers, so an entry is complete before its tail is seen
    // and a slot is ours again only after the kernel moved past it.
    void* FRingMemory = nullptr;
    std::size_t FRingSize = 0;
    io_uring_sqe* FEntries = nullptr;
    std::size_t FEntriesSize = 0;
    unsigned* FSqHead = nullptr; // kernel's
    unsigned* FSqTail = nullptr; // ours
    unsigned FSqMask = 0;
    unsigned FSqCount = 0;
    unsigned FSqTailLocal = 0;   // entries handed out; published to FSqTail on submission
    unsigned* FCqHead = nullptr; // ours
    unsigned* FCqTail = nullptr; // kernel's
    unsigned FCqMask = 0;
    io_uring_cqe* FCompletions = nullptr;
};

template <class TVisit> unsigned TRing::ForEachCompletion(TVisit&& AVisit) {
    if (FDescriptor < 0)
        return 0;
    std::atomic_ref<unsigned> head(*FCqHead);
    const std::atomic_ref<unsigned> tail(*FCqTail);
    unsigned current = head.load(std::memory_order_relaxed);
    const unsigned last = tail.load(std::memory_order_acquire);
    unsigned count = 0;
    for (; current != last; ++count) {
        const io_uring_cqe completion = FCompletions[current & FCqMask];
        head.store(++current, std::memory_order_release);
        AVisit(completion);
    }
    return count;
}

} // namespace platform

#endif
