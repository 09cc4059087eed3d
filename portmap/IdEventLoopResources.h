#pragma once
// What an event loop keeps for all the connections it serves, one of each
// per loop thread: the buffer relayed bytes are read into, and the count
// that decides when memory a burst freed goes back to the system. Plus, on
// Windows, the handing of a socket of our own to Asio. Internal to the event
// serving.

#include "platform/Sockets.h"
#include "portmap/IdGlobal.h"

#include <cstddef>
#include <cstdint>

#ifdef _WIN32
#include <asio/ip/tcp.hpp>

// Hands a socket this process opened itself (an outbound connection, an
// accepted client) to an Asio socket. Raises nothing; AError tells.
// AIPv6: the socket is of the IPv6 family (Windows connects a socket in the
// family Asio was told).
void AdoptOwnSocket(asio::ip::tcp::socket& ASocket, platform::TSocket AHandle, asio::error_code& AError,
                    bool AIPv6 = false);
#endif

// Empties ABytes and gives its memory back.
inline void ReleaseMemory(TIdBytes& ABytes) {
    TIdBytes().swap(ABytes);
}

// One read takes at most this much, into the loop's own buffer. A busy
// direction holds at most one such block of its own, and only while its
// receiver is slower than its sender; an idle connection holds none.
constexpr std::size_t LoopReadChunk = 128 * 1024;
// The calling loop thread's read buffer of LoopReadChunk bytes.
std::uint8_t* LoopReadBuffer();

// The allocator keeps what a burst of connections freed for later use, so a
// process that once held many connections would stay at that size. When a
// loop that held many has dropped to a quarter of them, what is free goes
// back to the system.
class TIdBurstMemory {
public:
    static constexpr std::size_t TrimAfter = 1024;
    // The calling loop thread: a connection of it starts, or ends.
    static void Started();
    static void Ended();

private:
    static TIdBurstMemory& OfThisLoop();
    std::size_t FLive = 0; // connections of this loop
    std::size_t FPeak = 0; // most since the last trim
};
