#include "NetSupport.h"
#ifdef __linux__
#include "portmap/IdEventLoop.h"
#include "portmap/IdSplicePipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

using namespace testsupport;

namespace {

#ifdef __linux__
// A connected pair on loopback, with ABytes sent from one end and arrived at
// the other (From).
struct TLoopbackPair {
    explicit TLoopbackPair(const std::string& ABytes) {
        TTestSocket listener = Listen(0);
        To = ConnectTo(listener.LocalPort());
        From = AcceptOne(listener);
        EXPECT_TRUE(SendAll(To, ABytes));
        const platform::TSocket socket = From.Get();
        bool ready = false;
        int error = 0;
        EXPECT_EQ(platform::WaitSockets(&socket, &ready, 1, false, 10000, error), 1);
    }
    TTestSocket To, From;
};

// A loop on a thread of its own, stopped and joined with the test.
struct TRunningLoop {
    TRunningLoop() : Thread([this] { Loop.Run(); }) {}
    ~TRunningLoop() {
        Loop.Stop();
        Thread.join();
    }
    // Runs AWork on the loop's thread and waits for it.
    void RunOn(const std::function<void()>& AWork) {
        std::promise<void> done;
        Loop.Post([&] {
            AWork();
            done.set_value();
        });
        ASSERT_EQ(done.get_future().wait_for(DefaultWait), std::future_status::ready);
    }
    TIdEventLoop Loop;
    std::thread Thread;
};

TEST(EventLoop, RunsPostedWorkInOrderOnItsThreadAndATimerOnceItIsDue) {
    TRunningLoop running;
    std::vector<int> order;
    std::thread::id where;
    std::promise<void> done;
    for (int i = 0; i < 3; ++i)
        running.Loop.Post([&, i] { order.push_back(i); });
    const auto start = Clock::now();
    running.Loop.Post([&] {
        where = std::this_thread::get_id();
        running.Loop.After(std::chrono::milliseconds(20), [&] {
            order.push_back(3);
            done.set_value();
        });
    });
    ASSERT_EQ(done.get_future().wait_for(DefaultWait), std::future_status::ready);
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(where, running.Thread.get_id());
}

// The relay reads only what the loop reported, and may leave bytes for a later
// turn (a slow receiver): a socket is reported once per change, so bytes left
// waiting do not wake the loop again and again, and new ones are reported.
TEST(EventLoop, ReportsASocketOncePerChange) {
    struct TRecorder final : TIdLoopWatcher {
        void Ready(std::uint32_t) override { ++Reports; }
        std::atomic<int> Reports{0};
    } recorder;
    TRunningLoop running;
    TLoopbackPair pair("first");
    running.RunOn([&] { running.Loop.Watch(pair.From.Get(), recorder); });
    ASSERT_TRUE(WaitFor([&] { return recorder.Reports >= 1; }));
    for (int turn = 0; turn < 5; ++turn)
        running.RunOn([] {});
    EXPECT_EQ(recorder.Reports, 1);
    ASSERT_TRUE(SendAll(pair.To, "second"));
    EXPECT_TRUE(WaitFor([&] { return recorder.Reports >= 2; }));
    running.RunOn([&] { running.Loop.Unwatch(pair.From.Get()); });
}

// A socket's end must leave when the loop closes it, with no later turn of
// the loop: a watch that outlived the close would hold the socket open (no
// FIN) for as long as the loop sleeps.
TEST(EventLoop, ASocketClosedThroughTheLoopEndsItsPeersStreamAtOnce) {
    struct TRecorder final : TIdLoopWatcher {
        void Ready(std::uint32_t) override { ++Reports; }
        std::atomic<int> Reports{0};
    } recorder;
    TRunningLoop running;
    TLoopbackPair pair("x");
    ASSERT_EQ(ReceiveUpTo(pair.From, 1), "x"); // nothing unread: the close is an orderly end
    // The loop's close is to end the stream: it is given the only descriptor.
    const int watched = ::dup(pair.From.Get());
    ASSERT_GE(watched, 0);
    pair.From.Close();
    running.RunOn([&] { running.Loop.Watch(watched, recorder); });
    ASSERT_TRUE(WaitFor([&] { return recorder.Reports >= 1; }));
    running.RunOn([&] { running.Loop.Close(watched); });
    std::string rest;
    EXPECT_TRUE(ReceiveToEnd(pair.To, rest, std::chrono::seconds(5)));
    EXPECT_EQ(rest, "");
}

// A watcher may end another socket's watch while the same wait reported
// that socket too: the report of the ended watch is not delivered.
TEST(EventLoop, NoReportReachesAWatchEndedEarlierInTheSameWait) {
    TRunningLoop running;
    bool onRing = false;
    running.RunOn([&] { onRing = running.Loop.OnRing(); });
    if (!onRing)
        GTEST_SKIP() << "epoll hands over what one wait found, ended watches or not";
    TLoopbackPair first("a"), second("b");
    ASSERT_EQ(ReceiveUpTo(first.From, 1), "a");
    ASSERT_EQ(ReceiveUpTo(second.From, 1), "b");
    struct TEnder final : TIdLoopWatcher {
        void Ready(std::uint32_t) override {
            ++Reports;
            if (Armed && Other >= 0) {
                Loop->Unwatch(Other);
                Other = -1;
            }
        }
        TIdEventLoop* Loop = nullptr;
        int Other = -1;
        std::atomic<bool> Armed{false};
        std::atomic<int> Reports{0};
    } one, two;
    one.Loop = two.Loop = &running.Loop;
    running.RunOn([&] {
        running.Loop.Watch(first.From.Get(), one);
        running.Loop.Watch(second.From.Get(), two);
    });
    ASSERT_TRUE(WaitFor([&] { return one.Reports >= 1 && two.Reports >= 1; }));
    // Both sockets become readable while the loop is busy, so that its next
    // wait finds both; whichever is told first ends the other's watch.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    running.Loop.Post([&, released] {
        one.Reports = 0;
        two.Reports = 0;
        one.Other = second.From.Get();
        two.Other = first.From.Get();
        one.Armed = true;
        two.Armed = true;
        released.wait();
    });
    ASSERT_TRUE(WaitFor([&] { return one.Armed && two.Armed; }));
    ASSERT_TRUE(SendAll(first.To, "c"));
    ASSERT_TRUE(SendAll(second.To, "d"));
    // Both ends' bytes are in before the loop waits again.
    for (const TTestSocket* socket : {&first.From, &second.From}) {
        const platform::TSocket handle = socket->Get();
        bool ready = false;
        int error = 0;
        ASSERT_EQ(platform::WaitSockets(&handle, &ready, 1, false, 10000, error), 1);
    }
    release.set_value();
    ASSERT_TRUE(WaitFor([&] { return one.Reports + two.Reports >= 1; }));
    for (int turn = 0; turn < 5; ++turn)
        running.RunOn([] {});
    EXPECT_EQ(one.Reports + two.Reports, 1);
    running.RunOn([&] {
        running.Loop.Unwatch(first.From.Get());
        running.Loop.Unwatch(second.From.Get());
    });
}

// A loop that sleeps with no timer set is woken by work posted from another
// thread, each time.
TEST(EventLoop, WorkPostedFromAnotherThreadWakesALoopThatSleeps) {
    TRunningLoop running;
    for (int round = 0; round < 3; ++round) {
        std::promise<std::thread::id> ran;
        running.Loop.Post([&] { ran.set_value(std::this_thread::get_id()); });
        auto result = ran.get_future();
        ASSERT_EQ(result.wait_for(DefaultWait), std::future_status::ready);
        EXPECT_EQ(result.get(), running.Thread.get_id());
    }
}

// A listening socket that every loop watches: each client wakes one loop,
// not all of them. A loop that looks again while another is taking the
// client finds it there too, so an empty wake-up now and then is the race
// the acceptor expects; a wake-up of every loop would leave two of three
// empty for each client.
TEST(EventLoop, ASharedListenerWakesOneLoopPerClient) {
    TTestSocket listener = Listen(0);
    ASSERT_TRUE(listener.Valid());
    const int socket = listener.Get();
    ::fcntl(socket, F_SETFL, ::fcntl(socket, F_GETFL) | O_NONBLOCK);
    struct TTaker final : TIdLoopWatcher {
        void Ready(std::uint32_t) override {
            const int client = ::accept(Socket, nullptr, nullptr);
            if (client >= 0) {
                ::close(client);
                ++Taken;
            } else {
                ++FoundNone;
            }
        }
        int Socket = -1;
        std::atomic<int> Taken{0}, FoundNone{0};
    };
    constexpr int Loops = 3;
    TRunningLoop running[Loops];
    TTaker takers[Loops];
    for (int i = 0; i < Loops; ++i) {
        takers[i].Socket = socket;
        running[i].RunOn([&, i] { running[i].Loop.Watch(socket, takers[i], true); });
    }
    const auto taken = [&] {
        int sum = 0;
        for (const TTaker& taker : takers)
            sum += taker.Taken;
        return sum;
    };
    constexpr int Clients = 8;
    for (int client = 1; client <= Clients; ++client) {
        TTestSocket connected = ConnectTo(listener.LocalPort());
        ASSERT_TRUE(connected.Valid());
        ASSERT_TRUE(WaitFor([&] { return taken() >= client; }));
    }
    for (int i = 0; i < Loops; ++i)
        running[i].RunOn([&, i] { running[i].Loop.Unwatch(socket); });
    int foundNone = 0;
    for (const TTaker& taker : takers)
        foundNone += taker.FoundNone;
    EXPECT_EQ(taken(), Clients);
    EXPECT_LE(foundNone, Clients / 2);
}

// A server stopped and started again on its port needs the port free as soon
// as its listener is closed: no loop may still hold the listening socket. The
// last loop closes it and binds the port again in the same work, before it
// waits again, so nothing it only does at its next wait can help.
TEST(EventLoop, AListenerNoLoopWatchesAnyMoreFreesItsPortWhenClosed) {
    struct TIgnore final : TIdLoopWatcher {
        void Ready(std::uint32_t) override {}
    } ignore;
    constexpr int Loops = 2;
    TRunningLoop running[Loops];
    for (int round = 0; round < 5; ++round) {
        TTestSocket listener = Listen(0);
        const std::uint16_t port = listener.LocalPort();
        const int socket = listener.Get();
        for (TRunningLoop& loop : running)
            loop.RunOn([&] { loop.Loop.Watch(socket, ignore, true); });
        running[0].RunOn([&] { running[0].Loop.Unwatch(socket); });
        bool bound = false;
        running[1].RunOn([&] {
            running[1].Loop.Unwatch(socket);
            listener.Close();
            try {
                TTestSocket again = Listen(port);
                bound = again.Valid();
            } catch (const std::exception&) {
            }
        });
        EXPECT_TRUE(bound) << "round " << round;
    }
}

// Skips the test where the loop waits on epoll: what it tests is the ring's.
#define SKIP_UNLESS_ON_RING(running)                                                                      \
    do {                                                                                                   \
        bool onRing = false;                                                                               \
        (running).RunOn([&] { onRing = (running).Loop.OnRing(); });                                        \
        if (!onRing)                                                                                       \
            GTEST_SKIP() << "the loop waits on epoll here";                                                \
    } while (false)

// What the ring reports of a send or connect the loop made for a socket.
struct TOutcomeRecorder final : TIdLoopWatcher {
    void Ready(std::uint32_t) override {}
    void Sent(int AError) override { Record(AError); }
    void Connected(int AError) override { Record(AError); }
    void Record(int AError) {
        Error = AError;
        ++Reports;
    }
    std::atomic<int> Reports{0}, Error{-1};
};

// A block the ring sends may be far larger than the socket takes at once:
// every byte arrives, in order, and the end is reported once, after the last.
TEST(EventLoop, OnTheRingABlockLargerThanTheSocketsBuffersArrivesWholeAndIsReportedOnce) {
    TOutcomeRecorder sender;
    TRunningLoop running;
    SKIP_UNLESS_ON_RING(running);
    TLoopbackPair pair("x");
    ASSERT_EQ(ReceiveUpTo(pair.From, 1), "x");
    const std::string block = Pattern(8 * 1024 * 1024, 7);
    const int watched = ::dup(pair.From.Get());
    ASSERT_GE(watched, 0);
    pair.From.Close();
    bool queued = false;
    running.RunOn([&] {
        running.Loop.Watch(watched, sender);
        TIdBytes bytes(block.begin(), block.end());
        queued = running.Loop.Send(watched, bytes, false);
    });
    ASSERT_TRUE(queued);
    EXPECT_EQ(ReceiveUpTo(pair.To, block.size()), block);
    ASSERT_TRUE(WaitFor([&] { return sender.Reports >= 1; }));
    running.RunOn([] {});
    EXPECT_EQ(sender.Reports, 1);
    EXPECT_EQ(sender.Error, 0);
    running.RunOn([&] { running.Loop.Close(watched); });
}

// The ring's connect reports its own outcome, made or refused with the
// system's reason, whatever the socket's watch saw while it was under way.
TEST(EventLoop, OnTheRingAConnectReportsItsOutcome) {
    TRunningLoop running;
    SKIP_UNLESS_ON_RING(running);
    TTestSocket listener = Listen(0);
    const std::uint16_t closedPort = UnusedPort();
    const struct {
        std::uint16_t Port;
        int Error;
    } cases[] = {{listener.LocalPort(), 0}, {closedPort, ECONNREFUSED}};
    for (const auto& c : cases) {
        TOutcomeRecorder connector;
        int error = 0;
        const platform::TSocket socket = platform::OpenSocket(false, error);
        ASSERT_NE(socket, platform::InvalidSocket);
        platform::TSocketAddress target;
        ASSERT_TRUE(platform::ParseIPAddress("127.0.0.1", target));
        target.Port = c.Port;
        bool queued = false;
        running.RunOn([&] { queued = running.Loop.WatchConnecting(socket, connector, target); });
        ASSERT_TRUE(queued);
        ASSERT_TRUE(WaitFor([&] { return connector.Reports >= 1; })) << c.Port;
        EXPECT_EQ(connector.Error, c.Error) << c.Port;
        running.RunOn([&] { running.Loop.Close(socket); });
        EXPECT_EQ(connector.Reports, 1) << c.Port;
    }
}

// Bytes left in a pipe would reach the next connection that takes it: the
// stock takes back only pipes that hold none.
TEST(PipeStock, APipeThatStillHoldsBytesIsNotKept) {
    TIdPipeStock stock;
    TLoopbackPair pair("held back");
    std::unique_ptr<TIdRelayPipe> pipe = stock.Take();
    ASSERT_TRUE(pipe);
    int error = 0;
    ASSERT_EQ(pipe->Fill(pair.From.Get(), error), 9);
    EXPECT_EQ(pipe->Held(), 9u);
    EXPECT_FALSE(stock.Give(std::move(pipe)));
    EXPECT_EQ(stock.Count(), 0u);
}

TEST(PipeStock, ADrainedPipeIsKeptAndTakenAgain) {
    TIdPipeStock stock;
    TLoopbackPair pair("passed on");
    std::unique_ptr<TIdRelayPipe> pipe = stock.Take();
    ASSERT_TRUE(pipe);
    int error = 0;
    ASSERT_EQ(pipe->Fill(pair.From.Get(), error), 9);
    // Back to the sender's own end, which reads it like any receiver.
    ASSERT_EQ(pipe->Drain(pair.From.Get(), error), 9);
    EXPECT_EQ(ReceiveUpTo(pair.To, 9), "passed on");
    EXPECT_EQ(pipe->Held(), 0u);
    TIdRelayPipe* kept = pipe.get();
    EXPECT_TRUE(stock.Give(std::move(pipe)));
    EXPECT_EQ(stock.Count(), 1u);
    EXPECT_EQ(stock.Take().get(), kept);
    EXPECT_EQ(stock.Count(), 0u);
}

TEST(PipeStock, KeepsOnlyAFewEmptyPipes) {
    TIdPipeStock stock;
    std::vector<std::unique_ptr<TIdRelayPipe>> pipes;
    for (std::size_t i = 0; i < TIdPipeStock::Kept + 2; ++i)
        pipes.push_back(stock.Take());
    std::size_t kept = 0;
    for (auto& pipe : pipes)
        kept += stock.Give(std::move(pipe)) ? 1 : 0;
    EXPECT_EQ(kept, TIdPipeStock::Kept);
    EXPECT_EQ(stock.Count(), TIdPipeStock::Kept);
}
#endif

} // namespace
