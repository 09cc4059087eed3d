#include "NetSupport.h"
#ifdef __linux__
#include "portmap/IdEventLoop.h"
#include "portmap/IdSplicePipe.h"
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
