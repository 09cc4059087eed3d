// Windows: the loop is Asio's, over the system's completion port, whose
// overlapped operations need no readiness of their own.
#include "portmap/IdEventLoop.h"

#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include <utility>

namespace {

// After work that was part of a conversation a loop keeps looking for more,
// without sleeping, for this long, and only while it serves one connection
// at most: a sleeping thread takes as long to be woken as a request's whole
// way through the relay.
constexpr auto SpinAfterWork = std::chrono::microseconds(50);
constexpr long SpinWhileServingAtMost = 1;

thread_local bool LookAfterWork = false;

} // namespace

TIdEventLoop::TIdEventLoop() = default;
TIdEventLoop::~TIdEventLoop() = default;

void TIdEventLoop::LookAfterThisWork() {
    LookAfterWork = true;
}

void TIdEventLoop::Run() {
    using Clock = std::chrono::steady_clock;
    while (!FContext.stopped()) {
        FContext.run_one();
        if (!std::exchange(LookAfterWork, false) || FServing.load(std::memory_order_relaxed) > SpinWhileServingAtMost)
            continue;
        auto until = Clock::now() + SpinAfterWork;
        while (Clock::now() < until && !FContext.stopped()) {
            if (FContext.poll() > 0 && std::exchange(LookAfterWork, false))
                until = Clock::now() + SpinAfterWork;
        }
    }
}

void TIdEventLoop::Stop() {
    FStopped.store(true);
    FContext.stop();
}

void TIdEventLoop::Post(TWork AWork) {
    asio::post(FContext, std::move(AWork));
}

void TIdEventLoop::After(TClock::duration ADelay, TWork AWork) {
    auto timer = std::make_shared<asio::steady_timer>(FContext, ADelay);
    timer->async_wait([timer, work = std::move(AWork)](const asio::error_code&) { work(); });
}

// Asio's handlers hold references of their own: nothing names the object
// once its last one is released.
void TIdEventLoop::Retire(std::shared_ptr<void>) {}
