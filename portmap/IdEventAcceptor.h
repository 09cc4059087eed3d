#pragma once
// Takes the clients of one binding off its queue, on one event loop, and
// hands each to the serving, which serves it on that same loop.
// Internal to the event serving.
//
// On Linux every loop has an acceptor of its own for every binding, all on the
// binding's one listening socket: the system wakes one waiting loop per
// client, and the loop that wakes serves what it takes, with no hand-off to
// another. On Windows one loop accepts for each binding, with the system's own
// accept operation on a duplicate of the listening socket.

#include "portmap/IdCustomTCPServer.h"
#include "portmap/IdEventLoop.h"

#ifdef _WIN32
#include <asio/ip/tcp.hpp>
#endif

#include <cstddef>
#include <memory>
#include <string>

class TIdEventServing;

class TIdEventAcceptor : public std::enable_shared_from_this<TIdEventAcceptor>, private TIdLoopWatcher {
public:
    // ASocket: on Linux the binding's listening socket, which stays the
    // binding's; on Windows a duplicate of it, which the acceptor owns from
    // here on, even when this raises.
    TIdEventAcceptor(TIdEventServing& AServing, std::size_t ALoop, TIdListenerThread& AListener,
                     platform::TSocket ASocket);

    TIdEventLoop& Loop() { return FLoop; }
    std::size_t LoopIndex() const { return FLoopIndex; }
    TIdListenerThread& Listener() { return FListener; }
    // The local address of every client when the binding has one; else empty.
    const std::string& LocalIP() const { return FLocalIP; }

    // The acceptor's loop thread, both. Start raises when the loop cannot
    // watch the socket.
    void Start();
    void Close();

private:
    void AcceptSome();
    void BackOff();
    void Ready(std::uint32_t AEvents) override;

    TIdEventServing& FServing;
    const std::size_t FLoopIndex;
    TIdEventLoop& FLoop;
    TIdListenerThread& FListener;
    std::string FLocalIP;
    bool FClosed = false;
#ifdef _WIN32
    asio::ip::tcp::acceptor FSocket;
    asio::ip::tcp::endpoint FPeer; // where the system's own accept puts the client's address
#else
    const platform::TSocket FSocket;
    bool FWatched = false;
#endif
};
