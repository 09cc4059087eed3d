/*
 * Checks how a worker hands a call to the main thread: Synchronize queues it, CheckSynchronize on
 * the main thread runs it, and the worker waits until it is done. That wait is why plain variables
 * can be shared here without a lock. WhilePumping runs its function on a worker while the queue is
 * served; the last test serves it by hand.
 */
#include "TestSupport.h"
#include "platform/MainThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

using testsupport::WhilePumping;

TEST(Synchronize, RunsOnTheMainThreadAndReturnsAfterwards) {
    ASSERT_TRUE(platform::IsMainThread());
    bool onWorker = true, ranOnMain = false, returnedAfter = false;
    WhilePumping([&] {
        onWorker = !platform::IsMainThread();
        bool ran = false;
        platform::Synchronize([&] {
            ranOnMain = platform::IsMainThread();
            ran = true;
        });
        returnedAfter = ran;
    });
    EXPECT_TRUE(onWorker);
    EXPECT_TRUE(ranOnMain);
    EXPECT_TRUE(returnedAfter);
}

TEST(Synchronize, AFailureOnTheMainThreadIsRaisedInTheCaller) {
    std::string caught;
    WhilePumping([&] {
        try {
            // Thrown on the main thread, the exception has to surface in the waiting worker and
            // not in the loop that serves the queue.
            platform::Synchronize([] { throw std::runtime_error("failed there"); });
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
    });
    EXPECT_EQ(caught, "failed there");
}

TEST(Synchronize, OnTheMainThreadItRunsAtOnce) {
    int runs = 0;
    // Waiting in the queue would block the very thread that has to empty it, so the call runs
    // directly.
    platform::Synchronize([&] { ++runs; });
    EXPECT_EQ(runs, 1);
    EXPECT_FALSE(platform::CheckSynchronize(0));
}

TEST(Synchronize, ManyThreadsEachCallRunsOnceInTheirOwnOrder) {
    constexpr int Threads = 8, Calls = 200;
    // Needs no lock, since each push_back runs on the main thread, one after the other.
    std::vector<std::vector<int>> seen(Threads);
    WhilePumping([&] {
        std::vector<std::thread> workers;
        for (int t = 0; t < Threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < Calls; ++i)
                    platform::Synchronize([&, i] { seen[static_cast<std::size_t>(t)].push_back(i); });
            });
        for (auto& w : workers)
            w.join();
    });
    for (const auto& s : seen) {
        ASSERT_EQ(s.size(), static_cast<std::size_t>(Calls));
        for (int i = 0; i < Calls; ++i)
            EXPECT_EQ(s[static_cast<std::size_t>(i)], i);
    }
}

TEST(Synchronize, TheWakeupHookHearsOfEveryQueuedCall) {
    std::atomic<int> wakeups{0};
    platform::SetSynchronizeWakeup([&] { ++wakeups; });
    std::atomic<bool> done{false};
    std::thread worker([&] {
        platform::Synchronize([] {});
        platform::Synchronize([] {});
        done = true;
    });
    // Driven by the hook alone, as an event loop would be: no timed waits.
    while (!done) {
        // The count is not taken back, so after the first wakeup each round looks into the queue.
        if (wakeups > 0)
            platform::CheckSynchronize(0);
        std::this_thread::yield();
    }
    worker.join();
    // The hook refers to a local variable and must be gone before the test returns.
    platform::SetSynchronizeWakeup(nullptr);
    EXPECT_EQ(wakeups.load(), 2);
}
