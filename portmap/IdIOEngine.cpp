#include "portmap/IdIOEngine.h"

#include "platform/Thread.h"
#include "portmap/IdGlobal.h"

#include <asio/executor_work_guard.hpp>

#include <algorithm>
#include <thread>

namespace {
// A loop runs short handlers only; the system resolver, which needs more,
// runs elsewhere.
constexpr std::size_t LoopStackSize = 512 * 1024;
} // namespace

struct TIdIOEngine::TLoop {
    // One thread runs this context: Asio may leave out the locking a context
    // shared by several threads would need.
    asio::io_context Context{1};
    asio::executor_work_guard<asio::io_context::executor_type> Work{Context.get_executor()};
    platform::TThread Thread;
};

TIdIOEngine& TIdIOEngine::Instance() {
    // Never destroyed: loop threads may still be in their wait while the
    // process exits, and destroying a context under them would be a crash.
    static TIdIOEngine* engine = new TIdIOEngine();
    static std::mutex lock;
    std::lock_guard guard(lock);
    if (engine->FLoops.empty()) {
        const std::size_t processors = std::max(1u, std::thread::hardware_concurrency());
        engine->StartLoops(std::min(processors, MaxLoops));
    }
    return *engine;
}

asio::io_context& TIdIOEngine::Loop(std::size_t AIndex) {
    return FLoops[AIndex]->Context;
}

void TIdIOEngine::StartLoops(std::size_t ACount) {
    std::vector<std::unique_ptr<TLoop>> loops;
    for (std::size_t i = 0; i < ACount; ++i) {
        auto loop = std::make_unique<TLoop>();
        TLoop* raw = loop.get();
        if (!raw->Thread.Start([raw] { raw->Context.run(); }, LoopStackSize)) {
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
