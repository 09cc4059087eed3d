/*
 * Lets a worker thread run a function on the main thread and wait for its outcome. Synchronize
 * queues a pointer to a record on its own stack, wakes the main loop and sleeps; CheckSynchronize
 * takes the records in order, runs each and marks it done. One mutex guards the queue, the wake-up
 * hook and the main thread's id.
 */
#include "platform/MainThread.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace platform {

namespace {

struct TQueuedCall {
    const std::function<void()>* Method;
    std::exception_ptr Failure;
    bool Done = false;
};

struct TQueue {
    std::mutex Lock;
    std::condition_variable Queued;
    std::condition_variable Finished;
    std::deque<TQueuedCall*> Calls;
    std::function<void()> Wakeup;
    std::thread::id MainThread = std::this_thread::get_id();
};

TQueue& Queue() {
    static TQueue queue;
    return queue;
}

// Names the main thread before main() runs, as a static initialiser does.
[[maybe_unused]] const bool MainThreadNamed = (Queue(), true);

} // namespace

void SetMainThread() {
    std::lock_guard lock(Queue().Lock);
    Queue().MainThread = std::this_thread::get_id();
}

bool IsMainThread() {
    std::lock_guard lock(Queue().Lock);
    return Queue().MainThread == std::this_thread::get_id();
}

void Synchronize(const std::function<void()>& AMethod) {
    if (IsMainThread()) {
        AMethod();
        return;
    }
    TQueue& queue = Queue();
    TQueuedCall call{&AMethod, nullptr, false};
    std::function<void()> wakeup;
    {
        std::lock_guard lock(queue.Lock);
        queue.Calls.push_back(&call);
        // Copied under the lock but called after its release, so a hook that enters this queue
        // again does not deadlock on the mutex.
        wakeup = queue.Wakeup;
    }
    queue.Queued.notify_all();
    if (wakeup)
        wakeup();
    std::unique_lock lock(queue.Lock);
    queue.Finished.wait(lock, [&] { return call.Done; });
    if (call.Failure)
        std::rethrow_exception(call.Failure);
}

bool CheckSynchronize(int ATimeoutMs) {
    TQueue& queue = Queue();
    std::unique_lock lock(queue.Lock);
    if (queue.Calls.empty() && ATimeoutMs > 0)
        queue.Queued.wait_for(lock, std::chrono::milliseconds(ATimeoutMs),
                              [&] { return !queue.Calls.empty(); });
    bool ran = false;
    while (!queue.Calls.empty()) {
        TQueuedCall* call = queue.Calls.front();
        queue.Calls.pop_front();
        // The method runs unlocked: it may call IsMainThread or Synchronize, which take the same
        // mutex, and workers can queue more meanwhile.
        lock.unlock();
        try {
            (*call->Method)();
        } catch (...) {
            call->Failure = std::current_exception();
        }
        lock.lock();
        // Set last, under the lock: once the lock is free the waiting caller may return, and its
        // record is gone.
        call->Done = true;
        queue.Finished.notify_all();
        ran = true;
    }
    return ran;
}

void SetSynchronizeWakeup(std::function<void()> AWakeup) {
    std::lock_guard lock(Queue().Lock);
    Queue().Wakeup = std::move(AWakeup);
}

} // namespace platform
