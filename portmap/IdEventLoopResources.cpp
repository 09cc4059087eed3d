/*
 * Gives each loop thread its own read buffer and connection counters through thread_local storage,
 * so no lock guards them and a connection's Started and Ended must run on the same thread.
 */
#include "portmap/IdEventLoopResources.h"

#include "portmap/IdConnectionMemory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <memory>

#ifdef _WIN32
void AdoptOwnSocket(asio::ip::tcp::socket& ASocket, platform::TSocket AHandle, asio::error_code& AError,
                    bool AIPv6) {
    ASocket.assign(AIPv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                   static_cast<asio::ip::tcp::socket::native_handle_type>(AHandle), AError);
}
#endif

std::uint8_t* LoopReadBuffer() {
    thread_local std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[LoopReadChunk]);
    return buffer.get();
}

void TIdBurstMemory::Started() {
    TIdBurstMemory& self = OfThisLoop();
    if (++self.FLive > self.FPeak)
        self.FPeak = self.FLive;
}

void TIdBurstMemory::Ended() {
    TIdBurstMemory& self = OfThisLoop();
    --self.FLive;
    // A peak of 2000 trims once 500 are left. The peak restarts at 500, below TrimAfter, so later
    // endings don't trim again until 1024 are live at once.
    if (self.FPeak >= TrimAfter && self.FLive <= self.FPeak / 4) {
        self.FPeak = self.FLive;
        TIdConnectionMemory::ReleaseKeptSlots();
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
}

TIdBurstMemory& TIdBurstMemory::OfThisLoop() {
    thread_local TIdBurstMemory memory;
    return memory;
}
