// The io_uring ring against the real kernel: skipped where the system has no
// usable ring (and then only the forced fallback is tested).
#include "platform/Ring.h"

#include "NetSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <cstddef>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using platform::TRing;
using testsupport::Clock;

namespace {

// Every case on both setups: the fastest this kernel has, and the plain one
// older kernels fall back to.
class Ring : public testing::TestWithParam<TRing::TSetup> {
protected:
    // A skip in SetUp keeps the test body from running, so the tests can rely on an open ring.
    void SetUp() override {
        std::string reason;
        if (!FRing.Open(64, reason, GetParam()))
            GTEST_SKIP() << "no usable io_uring: " << reason;
    }

    // Gives an entry to fill in. Callers set just the fields their operation needs and count on
    // the others being zero. The entry stays queued until SubmitAndWait, or until a later Entry
    // finds the queue full and hands it over.
    io_uring_sqe* Entry() {
        int error = 0;
        io_uring_sqe* entry = FRing.Entry(error);
        EXPECT_NE(entry, nullptr) << error;
        return entry;
    }

    // Submits and collects completions until ACount arrived or the bound passed.
    std::vector<io_uring_cqe> Collect(std::size_t ACount, Clock::duration AWait = 10s) {
        std::vector<io_uring_cqe> completions;
        const auto deadline = Clock::now() + AWait;
        // When the time is up, whatever has arrived is returned, and one round can also bring more
        // than ACount. Callers therefore check the size or look for their entries.
        while (completions.size() < ACount && Clock::now() < deadline) {
            // Waits 100 ms at most, so the deadline is looked at about ten times a second. A wait
            // that runs out gives 0 too and is no failure here.
            EXPECT_EQ(FRing.SubmitAndWait(1, 100'000'000), 0);
            // Completions are copied out because the kernel may use their slots again once they
            // are reaped.
            FRing.ForEachCompletion(
                [&](const io_uring_cqe& ACompletion) { completions.push_back(ACompletion); });
        }
        return completions;
    }

    // Only queues the receive. The kernel writes into ABuffer later, so the vector must neither go
    // away nor be resized before the completion has arrived.
    void QueueRecv(int ASocket, std::vector<char>& ABuffer, std::uint64_t AUserData) {
        io_uring_sqe* entry = Entry();
        entry->opcode = IORING_OP_RECV;
        entry->fd = ASocket;
        entry->addr = reinterpret_cast<std::uint64_t>(ABuffer.data());
        entry->len = static_cast<unsigned>(ABuffer.size());
        entry->user_data = AUserData;
    }

    // The target is found by its user_data, so no descriptor is needed. The cancel completes on
    // its own account under AUserData, besides the operation it ends, which is why callers collect
    // two completions.
    void QueueCancel(std::uint64_t ATarget, std::uint64_t AUserData) {
        io_uring_sqe* entry = Entry();
        entry->opcode = IORING_OP_ASYNC_CANCEL;
        entry->fd = -1;
        entry->addr = ATarget;
        entry->user_data = AUserData;
    }

    // The test framework makes a new fixture for each test, so no operation of one test can
    // complete in the next.
    TRing FRing;
};

// Completions need not arrive in the order of submission, so they are told apart by user_data. The
// result points into ACompletions and is valid only as long as that vector.
const io_uring_cqe* Find(const std::vector<io_uring_cqe>& ACompletions, std::uint64_t AUserData) {
    for (const io_uring_cqe& completion : ACompletions)
        if (completion.user_data == AUserData)
            return &completion;
    return nullptr;
}

// Whether ASocket's peer has ended the stream within AWait: readable, and a
// read gives 0 bytes.
bool SeesEndOfStream(int ASocket, Clock::duration AWait) {
    pollfd watched{ASocket, POLLIN, 0};
    const int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(AWait).count());
    // A timeout gives 0, which means here that the stream is still open.
    if (::poll(&watched, 1, ms) != 1)
        return false;
    char byte;
    // Waiting data would give 1 and an error -1; neither counts as an end.
    return ::recv(ASocket, &byte, 1, MSG_DONTWAIT) == 0;
}

// Owns both ends. A test that has one closed by other means sets it to -1, since the number may by
// then belong to another file and must not be closed again.
struct TSocketPair {
    int FEnds[2] = {-1, -1};
    TSocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, FEnds), 0); }
    ~TSocketPair() {
        for (const int end : FEnds)
            if (end >= 0)
                ::close(end);
    }
};

} // namespace

TEST(RingFallback, TheEnvironmentVariableForcesIt) {
    ASSERT_EQ(::setenv(platform::NoRingVariable, "1", 1), 0);
    TRing ring;
    std::string reason;
    EXPECT_FALSE(ring.Open(8, reason));
    EXPECT_FALSE(ring.IsOpen());
    EXPECT_NE(reason.find(platform::NoRingVariable), std::string::npos) << reason;
    int error = 0;
    // A ring that did not open gives no entry and a plain error code, so a caller that goes on
    // regardless gets an answer it can handle.
    EXPECT_EQ(ring.Entry(error), nullptr);
    EXPECT_EQ(ring.SubmitAndWait(0, 0), -EBADF);
    ::unsetenv(platform::NoRingVariable);
}

// As in a container whose seccomp filter refuses io_uring: in a child
// process that forbids itself io_uring_setup.
TEST(RingFallback, AForbiddenRingIsRefusedWithItsReason) {
    int channel[2];
    ASSERT_EQ(::pipe2(channel, O_CLOEXEC), 0);
    // A seccomp filter cannot be taken off again, so it is put on a child and the test process
    // keeps its ring calls. The child reports through the pipe and leaves by _exit, which keeps it
    // from running the exit handlers and flushing the output buffers it inherited.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Loads the number of the system call and compares it. On a match the next statement runs
        // and returns EPERM; otherwise one statement is skipped and the call is allowed.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
        // The refusal asked about is the kernel's, whatever the run forces.
        ::unsetenv(platform::NoRingVariable);
        // Stays as it is when either prctl fails, which tells the parent to skip the test instead
        // of failing it.
        std::string reason = "no filter";
        // Without the no-new-privileges flag an ordinary user may not install a filter, so it has
        // to come first.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0) {
            TRing ring;
            reason = ring.Open(8, reason) ? "opened" : reason;
        }
        (void)!::write(channel[1], reason.data(), reason.size());
        ::_exit(0);
    }
    ::close(channel[1]);
    std::string reason;
    char chunk[256];
    // The read gives 0 once no writing end is left. The parent's own copy has to be closed before
    // this loop, or it would wait forever.
    for (long got; (got = ::read(channel[0], chunk, sizeof chunk)) > 0;)
        reason.append(chunk, static_cast<std::size_t>(got));
    ::close(channel[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    if (reason == "no filter")
        GTEST_SKIP() << "no seccomp filter can be installed here";
    // The reason has to name both the refused call and the system's error text.
    EXPECT_NE(reason.find("io_uring_setup"), std::string::npos) << reason;
    EXPECT_NE(reason.find(std::strerror(EPERM)), std::string::npos) << reason;
}

TEST_P(Ring, ANopComesBackWithItsUserData) {
    EXPECT_TRUE(FRing.Supports(IORING_OP_NOP));
    io_uring_sqe* entry = Entry();
    entry->opcode = IORING_OP_NOP;
    // Uses the full 64 bits, so a value cut to 32 would not match.
    entry->user_data = 0x1234'5678'9abc'def0;
    // Counts entries that are filled but not yet handed to the kernel, hence 0 after Collect has
    // submitted.
    EXPECT_EQ(FRing.Queued(), 1u);
    const auto completions = Collect(1);
    EXPECT_EQ(FRing.Queued(), 0u);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].user_data, 0x1234'5678'9abc'def0u);
    EXPECT_EQ(completions[0].res, 0);
}

// Single issuer binds a ring to the thread that opened it; a plain ring
// takes any thread.
TEST_P(Ring, WhoMayEnterItFollowsItsSetup) {
    // Starts at a value that neither outcome gives.
    int elsewhere = 1;
    std::thread([&] { elsewhere = FRing.SubmitAndWait(0, 0); }).join();
    // A ring bound to its thread refuses others with -EEXIST. The refusal does no harm to it, as
    // the opener's own call on the next line shows.
    EXPECT_EQ(elsewhere, FRing.DefersTaskRun() ? -EEXIST : 0);
    EXPECT_EQ(FRing.SubmitAndWait(0, 0), 0);
}

// More entries than the submission queue holds, which Entry must hand over
// by itself, and more completions than their queue holds, reaped only at the
// end, which the kernel keeps for later (IORING_FEAT_NODROP).
TEST_P(Ring, NeitherQueueLosesAnythingWhenFull) {
    struct TCase {
        const char* Name;
        unsigned Count;
    };
    // 256 is four times the 64 entries asked for in SetUp.
    const TCase cases[] = {{"four submission queues", 256}, {"four completion queues", 1024}};
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.Name);
        // Nothing is submitted or reaped in this loop, so only Entry itself can make room.
        for (unsigned i = 0; i < test.Count; ++i) {
            io_uring_sqe* entry = Entry();
            ASSERT_NE(entry, nullptr);
            entry->opcode = IORING_OP_NOP;
            entry->user_data = i;
        }
        const auto completions = Collect(test.Count);
        ASSERT_EQ(completions.size(), test.Count);
        // With the number of completions equal to Count, finding each index marked rules out both
        // a loss and a duplicate. A user_data out of range makes at() throw.
        std::vector<bool> seen(test.Count);
        for (const io_uring_cqe& completion : completions)
            seen.at(completion.user_data) = true;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), test.Count);
    }
}

TEST_P(Ring, TheWaitEndsAtItsTimeoutWithNoCompletion) {
    const auto start = Clock::now();
    // The timeout is in nanoseconds, here 50 ms, and running out of it is reported as 0 and not as
    // an error.
    EXPECT_EQ(FRing.SubmitAndWait(1, 50'000'000), 0);
    const auto waited = Clock::now() - start;
    EXPECT_EQ(FRing.ForEachCompletion([](const io_uring_cqe&) {}), 0u);
    // Leaves 5 ms for differences between the clocks; the upper bound only catches a wait that
    // hangs.
    EXPECT_GE(waited, 45ms);
    EXPECT_LT(waited, 5s);
}

// How another thread wakes a loop that waits in its ring: a read of an
// eventfd kept in flight, which the other thread's write completes.
TEST_P(Ring, AnotherThreadWakesTheWaitThroughAnEventfd) {
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(wake, 0);
    std::uint64_t count = 0;
    io_uring_sqe* read = Entry();
    read->opcode = IORING_OP_READ;
    read->fd = wake;
    read->addr = reinterpret_cast<std::uint64_t>(&count);
    read->len = sizeof count;
    read->user_data = 9;
    // Submits without waiting, so the read is in flight before the other thread starts.
    ASSERT_EQ(FRing.SubmitAndWait(0, 0), 0);

    std::thread waker([wake] {
        const std::uint64_t one = 1;
        EXPECT_EQ(::write(wake, &one, sizeof one), static_cast<long>(sizeof one));
    });
    const auto completions = Collect(1);
    waker.join();
    ::close(wake);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].user_data, 9u);
    // A read from an eventfd gives its 8-byte counter, which the single write has raised to 1.
    EXPECT_EQ(completions[0].res, static_cast<int>(sizeof count));
    EXPECT_EQ(count, 1u);
}

TEST_P(Ring, ReceiveAndSendOnASocketPair) {
    TSocketPair pair;
    std::vector<char> buffer(64);
    // Queued before there is anything to read, so the receive has to wait for the send that
    // follows it.
    QueueRecv(pair.FEnds[0], buffer, 1);
    static const char text[] = "through the ring";
    io_uring_sqe* send = Entry();
    send->opcode = IORING_OP_SEND;
    send->fd = pair.FEnds[1];
    send->addr = reinterpret_cast<std::uint64_t>(text);
    // The size includes the terminator, 17 bytes in all, so the received buffer can be compared as
    // a string.
    send->len = sizeof text;
    send->user_data = 2;

    const auto completions = Collect(2);
    const io_uring_cqe* received = Find(completions, 1);
    const io_uring_cqe* sent = Find(completions, 2);
    ASSERT_NE(received, nullptr);
    ASSERT_NE(sent, nullptr);
    EXPECT_EQ(sent->res, static_cast<int>(sizeof text));
    ASSERT_EQ(received->res, static_cast<int>(sizeof text));
    EXPECT_STREQ(buffer.data(), text);
}

TEST_P(Ring, AMultishotAcceptTakesEveryClientOfALoopbackListener) {
    if (!FRing.MultishotAccept())
        GTEST_SKIP() << "no multishot accept on this kernel";
    const testsupport::TTestSocket listener = testsupport::Listen();
    ASSERT_TRUE(listener.Valid());
    io_uring_sqe* accept = Entry();
    accept->opcode = IORING_OP_ACCEPT;
    accept->fd = static_cast<int>(listener.Get());
    // For an accept the ioprio field carries its flags. With this one a single entry gives a
    // completion for each client.
    accept->ioprio = IORING_ACCEPT_MULTISHOT;
    // Applies to the accepted sockets, not to the listener.
    accept->accept_flags = SOCK_NONBLOCK | SOCK_CLOEXEC;
    accept->user_data = 7;
    ASSERT_EQ(FRing.SubmitAndWait(0, 0), 0);

    // Keeps the clients connected until the checks are over.
    std::vector<testsupport::TTestSocket> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(testsupport::ConnectTo(listener.LocalPort()));
        ASSERT_TRUE(clients.back().Valid());
    }
    const auto completions = Collect(3);
    ASSERT_EQ(completions.size(), 3u);
    for (const io_uring_cqe& completion : completions) {
        EXPECT_EQ(completion.user_data, 7u);
        // The result is the new descriptor or a negated error number. The descriptor belongs to
        // the test, which closes it below.
        EXPECT_GE(completion.res, 0) << -completion.res;
        // Still armed for the next client.
        EXPECT_TRUE(completion.flags & IORING_CQE_F_MORE);
        if (completion.res >= 0)
            ::close(completion.res);
    }

    // A cancel ends it: its last completion carries no "more".
    QueueCancel(7, 8);
    // Two completions are due, one from the accept that ends and one from the cancel itself.
    const auto ending = Collect(2);
    const io_uring_cqe* last = Find(ending, 7);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->res, -ECANCELED);
    EXPECT_FALSE(last->flags & IORING_CQE_F_MORE);
}

TEST_P(Ring, ACloseThroughTheRingEndsThePeersStream) {
    TSocketPair pair;
    io_uring_sqe* close = Entry();
    close->opcode = IORING_OP_CLOSE;
    close->fd = pair.FEnds[0];
    close->user_data = 3;
    const auto completions = Collect(1);
    ASSERT_EQ(completions.size(), 1u);
    EXPECT_EQ(completions[0].res, 0);
    pair.FEnds[0] = -1;
    EXPECT_TRUE(SeesEndOfStream(pair.FEnds[1], 10s));
}

// A receive in flight holds its own reference to the socket: a close, by
// close(2) or through the ring, only drops the descriptor, and the stream
// ends when the receive lets go too.
TEST_P(Ring, APendingReceiveKeepsTheStreamOpenPastCloseUntilItIsCancelled) {
    for (const bool throughTheRing : {false, true}) {
        SCOPED_TRACE(throughTheRing ? "a close through the ring" : "close(2)");
        const testsupport::TTestSocket listener = testsupport::Listen();
        ASSERT_TRUE(listener.Valid());
        const testsupport::TTestSocket client = testsupport::ConnectTo(listener.LocalPort());
        ASSERT_TRUE(client.Valid());
        // Connected, so already waiting in the listener's queue.
        const int served = ::accept4(static_cast<int>(listener.Get()), nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(served, 0) << errno;

        std::vector<char> buffer(64);
        QueueRecv(served, buffer, 4);
        // The receive must be under way before the close, because it takes its reference to the
        // socket when it is submitted.
        ASSERT_EQ(FRing.SubmitAndWait(0, 0), 0);
        if (throughTheRing) {
            io_uring_sqe* close = Entry();
            close->opcode = IORING_OP_CLOSE;
            close->fd = served;
            close->user_data = 6;
            const auto closed = Collect(1);
            ASSERT_EQ(closed.size(), 1u);
            EXPECT_EQ(closed[0].user_data, 6u);
            EXPECT_EQ(closed[0].res, 0);
        } else {
            ASSERT_EQ(::close(served), 0);
        }

        // An open stream makes this wait its full time, hence the short 200 ms; the later check
        // for the end returns as soon as it comes.
        EXPECT_FALSE(SeesEndOfStream(static_cast<int>(client.Get()), 200ms));
        // Enters the ring without waiting, so that a completion already due would be counted on
        // the next line.
        EXPECT_EQ(FRing.SubmitAndWait(0, 0), 0);
        EXPECT_EQ(FRing.ForEachCompletion([](const io_uring_cqe&) {}), 0u) << "the receive is still pending";

        // The descriptor is closed by now, but the receive can still be reached by its user_data.
        QueueCancel(4, 5);
        const auto completions = Collect(2);
        const io_uring_cqe* received = Find(completions, 4);
        const io_uring_cqe* cancel = Find(completions, 5);
        ASSERT_NE(received, nullptr);
        ASSERT_NE(cancel, nullptr);
        EXPECT_EQ(received->res, -ECANCELED);
        // 0 means that the cancel found its target and ended it.
        EXPECT_EQ(cancel->res, 0);
        // With the receive gone nothing refers to the socket any more, and the peer sees the end.
        EXPECT_TRUE(SeesEndOfStream(static_cast<int>(client.Get()), 10s));
    }
}

// What ends such a receive without a cancel: a shutdown of both directions
// through the ring ends the receive (0 bytes) and sends the peer its end.
TEST_P(Ring, AShutdownEndsAPendingReceiveAndThePeersStream) {
    const testsupport::TTestSocket listener = testsupport::Listen();
    ASSERT_TRUE(listener.Valid());
    const testsupport::TTestSocket client = testsupport::ConnectTo(listener.LocalPort());
    ASSERT_TRUE(client.Valid());
    const testsupport::TTestSocket served = testsupport::AcceptOne(listener);
    ASSERT_TRUE(served.Valid());

    std::vector<char> buffer(64);
    QueueRecv(static_cast<int>(served.Get()), buffer, 4);
    // Submitted first, so the shutdown meets a receive that is already waiting.
    ASSERT_EQ(FRing.SubmitAndWait(0, 0), 0);
    io_uring_sqe* shutdown = Entry();
    shutdown->opcode = IORING_OP_SHUTDOWN;
    shutdown->fd = static_cast<int>(served.Get());
    // A shutdown entry takes the direction in its len field.
    shutdown->len = SHUT_RDWR;
    shutdown->user_data = 5;
    const auto completions = Collect(2);
    const io_uring_cqe* received = Find(completions, 4);
    const io_uring_cqe* ended = Find(completions, 5);
    ASSERT_NE(received, nullptr);
    ASSERT_NE(ended, nullptr);
    EXPECT_EQ(ended->res, 0);
    // The receive ends as at a normal end of stream, not with -ECANCELED as after a cancel.
    EXPECT_EQ(received->res, 0);
    EXPECT_TRUE(SeesEndOfStream(static_cast<int>(client.Get()), 10s));
}

INSTANTIATE_TEST_SUITE_P(Ring, Ring, testing::Values(TRing::rsFastest, TRing::rsPlain),
                         [](const testing::TestParamInfo<TRing::TSetup>& AInfo) {
                             // Puts the setup into the test's name, so a failure shows which of
                             // the two it belongs to.
                             return AInfo.param == TRing::rsFastest ? "Fastest" : "Plain";
                         });
