/*
 * Counts the bytes in a relay's pipe as they are spliced in and out, and keeps a few empty pipes
 * per thread for reuse. Give relies on that count to refuse a pipe that still holds bytes, so Fill
 * and Drain change it only by what the system reports.
 */
#include "portmap/IdSplicePipe.h"

#include <atomic>

namespace {
std::atomic<bool> Splicing{true};
} // namespace

void SetRelaySplicing(bool AOn) {
    Splicing.store(AOn, std::memory_order_relaxed);
}

bool RelaySplicing() {
    return Splicing.load(std::memory_order_relaxed);
}

long TIdRelayPipe::Fill(platform::TSocket AFrom, int& AError) {
    const long filled = FPipe.Fill(AFrom, SpliceRoom, AError);
    if (filled > 0)
        FHeld += static_cast<std::size_t>(filled);
    return filled;
}

long TIdRelayPipe::Drain(platform::TSocket ATo, int& AError) {
    const long drained = FPipe.Drain(ATo, FHeld, AError);
    // With 1000 bytes held and 600 taken, 400 remain for the next Drain.
    if (drained > 0)
        FHeld -= static_cast<std::size_t>(drained);
    else if (drained == 0)
        FHeld = 0; // the system says the pipe holds nothing
    return drained;
}

TIdPipeStock& TIdPipeStock::OfThisLoop() {
    // Each thread has its own stock, so it needs no lock.
    thread_local TIdPipeStock stock;
    return stock;
}

std::unique_ptr<TIdRelayPipe> TIdPipeStock::Take() {
    if (!FPipes.empty()) {
        auto pipe = std::move(FPipes.back());
        FPipes.pop_back();
        return pipe;
    }
    auto pipe = std::make_unique<TIdRelayPipe>();
    int error = 0;
    if (!pipe->Open(error))
        return nullptr;
    return pipe;
}

bool TIdPipeStock::Give(std::unique_ptr<TIdRelayPipe> APipe) {
    if (!APipe || APipe->Held() != 0 || FPipes.size() >= Kept)
        return false;
    FPipes.push_back(std::move(APipe));
    return true;
}
