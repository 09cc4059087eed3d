#pragma once
// UDP sessions: one forwarding socket per client address and port, kept while
// traffic flows either way. Each receiving thread keeps the sessions of its
// own binding and waits on their sockets in the same wait as for its
// binding's datagrams, so any number of sessions costs no thread; everything
// the mapped host sends on a session's socket goes back to that client from
// that binding. The threads of one server share the bound on sessions (the
// server's TIdUDPExchangeLimit, whose places are sessions in this mode).

#include "platform/SocketPoller.h"
#include "portmap/IdGlobal.h"
#include "portmap/IdUDPExchange.h"
#include "portmap/IdUDPSlots.h"

#include <array>
#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

// A client as the session table knows it, of either family: an IPv6 client
// with its scope, since a link-local address names a host only together with
// its interface.
struct TIdUDPSessionKey {
    std::array<std::uint8_t, 16> Address{};
    std::uint32_t ScopeId = 0;
    std::uint16_t Port = 0;
    std::uint8_t Family = 0;

    static TIdUDPSessionKey Of(const platform::TSocketAddress& APeer);
    bool operator==(const TIdUDPSessionKey&) const = default;
};

struct TIdUDPSessionKeyHash {
    std::size_t operator()(const TIdUDPSessionKey& AKey) const noexcept;
};

// What a session keeps besides its socket and client.
struct TIdUDPSession {
    TIdUDPSessionKey Key;
    // The last traffic, and when the slot took its place in the list: the
    // list is in the order of placing, so its head ends first unless it had
    // traffic since, when it only moves to the tail (one move per idle time,
    // not one per datagram).
    TIdClock::time_point LastTraffic;
    TIdClock::time_point Placed;
    bool Awaiting = false;
};

// The sessions of one receiving thread. Used only by that thread (or by the
// thread it waits on while a datagram is handled there).
class TIdUDPSessions {
public:
    using TForwardFailure = std::function<void(int AError)>;
    static constexpr std::uint32_t None = TIdUDPSlots<TIdUDPSession>::None;

    TIdUDPSessions(platform::TSocketPoller& APoller, TIdUDPExchangeLimit& ALimit, TForwardFailure AOnFailure);
    // Ends every session.
    ~TIdUDPSessions();
    TIdUDPSessions(const TIdUDPSessions&) = delete;
    TIdUDPSessions& operator=(const TIdUDPSessions&) = delete;

    // The session of APeer, or None.
    std::uint32_t Find(const platform::TSocketAddress& APeer) const;
    // Takes over AForwarder, a datagram socket connected to the mapped host
    // that has sent the client's first datagram, with a place of the limit
    // already taken, as the session of APeer on ABinding. It ends after
    // AIdleMs without traffic either way. Every session of one thread must
    // have the same idle time. Raises when the socket cannot be watched; the
    // socket and the place are released then.
    std::uint32_t Open(platform::TSocket AForwarder, TIdSocketHandle& ABinding,
                       const platform::TSocketAddress& APeer, int AIdleMs, std::size_t AAnswerSize);
    // Sends a client's datagram through its session and renews it; raises
    // EIdSocketError when the system refuses the send (the datagram is lost,
    // the session stays).
    void Forward(std::uint32_t AIndex, const TIdBytes& AData);
    // The socket named by AKey, handed back by the poller, is readable: takes
    // its datagram to be relayed to the session's client.
    void Readable(std::uint64_t AKey);
    // Relays the datagrams taken since the last call in as few calls as the
    // system allows.
    void Flush() { FSlots.Flush(); }
    // Ends every session idle for its whole idle time at ANow. Returns how
    // many milliseconds until the next one could be, or -1 when none is open.
    int Expire(TIdClock::time_point ANow);
    void EndAll();
    std::size_t Count() const { return FSlots.Count(); }
    // Sessions that forwarded a client's datagram and have had nothing back
    // since: the answers the thread is waiting for.
    std::size_t Awaiting() const { return FAwaiting; }

private:
    using TSlot = TIdUDPSlots<TIdUDPSession>::TSlot;
    void End(std::uint32_t AIndex);
    void Answered(TSlot& ASlot);

    TIdUDPExchangeLimit& FLimit;
    TForwardFailure FOnFailure;
    std::chrono::milliseconds FIdle{0};
    TIdUDPSlots<TIdUDPSession> FSlots;
    std::unordered_map<TIdUDPSessionKey, std::uint32_t, TIdUDPSessionKeyHash> FIndex;
    std::size_t FAwaiting = 0;
};
