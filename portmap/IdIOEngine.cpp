#include "portmap/IdIOEngine.h"

#include "platform/Thread.h"
#include "portmap/IdGlobal.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>

namespace {
// A loop runs short handlers only; the system resolver, which needs more,
// runs elsewhere.
constexpr std::size_t LoopStackSize = 512 * 1024;
} // namespace

struct TIdIOEngine::TLoop {
    TIdEventLoop Loop;
    platform::TThread Thread;
};

TIdIOEngine& TIdIOEngine::Instance() {
    // Never destroyed: loop threads may still be in their wait while the
    // process exits, and destroying a loop under them would be a crash.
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

TIdEventLoop& TIdIOEngine::Loop(std::size_t AIndex) {
    return FLoops[AIndex]->Loop;
}

void TIdIOEngine::Serving(std::size_t AIndex, int ADelta) {
    FLoops[AIndex]->Loop.Serving(ADelta);
}

void TIdIOEngine::StartLoops(std::size_t ACount) {
    std::vector<std::unique_ptr<TLoop>> loops;
    try {
        for (std::size_t i = 0; i < ACount; ++i) {
            auto loop = std::make_unique<TLoop>();
            TLoop* raw = loop.get();
            if (!raw->Thread.Start([raw] { raw->Loop.Run(); }, LoopStackSize))
                throw EIdSocketError(raw->Thread.StartError(), "Could not start the event loop thread");
            loops.push_back(std::move(loop));
        }
    } catch (...) {
        for (auto& started : loops)
            started->Loop.Stop();
        loops.clear(); // joins the ones already started
        throw;
    }
    FLoops = std::move(loops);
}
