#include "portmap/IdIOEngine.h"

#include "platform/Thread.h"
#include "portmap/IdEventPlacement.h"
#include "portmap/IdGlobal.h"

#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>

namespace {
// A loop runs short handlers only; the system resolver, which needs more,
// runs elsewhere.
constexpr std::size_t LoopStackSize = 512 * 1024;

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

// Set on a loop's thread by work that wants the loop to look for more
// afterwards; taken by the loop.
thread_local bool LookAfterWork = false;

} // namespace

struct TIdIOEngine::TLoop {
    // One thread runs this context: Asio may leave out the locking a context
    // shared by several threads would need.
    asio::io_context Context{1};
    asio::executor_work_guard<asio::io_context::executor_type> Work{Context.get_executor()};
    platform::TThread Thread;
    std::atomic<long> Connections{0}; // served on this loop
    std::atomic<long> Waiting{0};     // handed to this loop, not yet taken up

    void Run() {
        using Clock = std::chrono::steady_clock;
        while (!Context.stopped()) {
            Context.run_one();
            if (!std::exchange(LookAfterWork, false) ||
                Connections.load(std::memory_order_relaxed) > SpinWhileServingAtMost)
                continue;
            auto until = Clock::now() + SpinAfterWork;
            while (Clock::now() < until && !Context.stopped()) {
                if (Context.poll() > 0 && std::exchange(LookAfterWork, false))
                    until = Clock::now() + SpinAfterWork;
            }
        }
    }
};

void TIdIOEngine::LookAfterThisWork() {
    LookAfterWork = true;
}

TIdIOEngine& TIdIOEngine::Instance() {
    // Never destroyed: loop threads may still be in their wait while the
    // process exits, and destroying a context under them would be a crash.
    static TIdIOEngine* engine = new TIdIOEngine();
    // Asked several times per connection: once the loops run, without a lock.
    static std::atomic<bool> running{false};
    if (running.load(std::memory_order_acquire))
        return *engine;
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (engine->FLoops.empty()) {
        const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
        engine->StartLoops(std::min(processors, MaxLoops));
        running.store(true, std::memory_order_release);
    }
    return *engine;
}

asio::io_context& TIdIOEngine::Loop(std::size_t AIndex) {
    return FLoops[AIndex]->Context;
}

std::size_t TIdIOEngine::LeastBusy(std::size_t AHere) const {
    std::array<TIdLoopLoad, MaxLoops> loads;
    for (std::size_t i = 0; i < FLoops.size(); ++i) {
        loads[i].Connections = FLoops[i]->Connections.load(std::memory_order_relaxed);
        loads[i].Waiting = FLoops[i]->Waiting.load(std::memory_order_relaxed);
    }
    return PlaceConnection(std::span<const TIdLoopLoad>(loads.data(), FLoops.size()), AHere);
}

void TIdIOEngine::Serving(std::size_t AIndex, int ADelta) {
    FLoops[AIndex]->Connections.fetch_add(ADelta, std::memory_order_relaxed);
}

void TIdIOEngine::HandedOff(std::size_t AIndex, int ADelta) {
    FLoops[AIndex]->Waiting.fetch_add(ADelta, std::memory_order_relaxed);
}

void TIdIOEngine::StartLoops(std::size_t ACount) {
    std::vector<std::unique_ptr<TLoop>> loops;
    for (std::size_t i = 0; i < ACount; ++i) {
        auto loop = std::make_unique<TLoop>();
        TLoop* raw = loop.get();
        if (!raw->Thread.Start([raw] { raw->Run(); }, LoopStackSize)) {
            const int error = raw->Thread.StartError();
            for (auto& started : loops)
                started->Context.stop();
            loops.clear(); // joins the ones already started
            throw EIdSocketError(error, "Could not start the event loop thread");
        }
        loops.push_back(std::move(loop));
    }
    FLoops = std::move(loops);
}
