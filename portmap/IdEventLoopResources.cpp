#include "portmap/IdEventLoopResources.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <memory>

namespace {

// Asio assumes of any descriptor handed to it that it may be blocking and may
// be shared: it would set the mode once more, and take the descriptor out of
// the loop's wait before closing it, where the close does that by itself.
// Telling it otherwise saves four system calls of the twenty or so a relayed
// connection costs. Windows keeps Asio's own view: the completion port needs
// none of these calls.
class TOwnSocket : public asio::ip::tcp::socket {
public:
    static void Adopt(asio::ip::tcp::socket& ASocket, platform::TSocket AHandle, asio::error_code& AError,
                      bool AIPv6) {
        ASocket.assign(AIPv6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(),
                       static_cast<asio::ip::tcp::socket::native_handle_type>(AHandle), AError);
#ifndef _WIN32
        if (AError)
            return;
        namespace ops = asio::detail::socket_ops;
        auto& state = (ASocket.*(&TOwnSocket::impl_)).get_implementation().state_;
        state = static_cast<ops::state_type>((state | ops::internal_non_blocking) & ~ops::possible_dup);
#endif
    }
};

} // namespace

void AdoptOwnSocket(asio::ip::tcp::socket& ASocket, platform::TSocket AHandle, asio::error_code& AError,
                    bool AIPv6) {
    TOwnSocket::Adopt(ASocket, AHandle, AError, AIPv6);
}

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
    if (self.FPeak >= TrimAfter && self.FLive <= self.FPeak / 4) {
        self.FPeak = self.FLive;
#ifdef __GLIBC__
        malloc_trim(0);
#endif
    }
}

TIdBurstMemory& TIdBurstMemory::OfThisLoop() {
    thread_local TIdBurstMemory memory;
    return memory;
}
