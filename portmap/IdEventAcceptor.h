#pragma once
// Takes the clients of one binding off its queue, on one event loop, and
// hands each to the serving with the loop it is to be served on.
// Internal to the event serving.

#include "portmap/IdCustomTCPServer.h"

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <cstddef>
#include <memory>
#include <string>

class TIdEventServing;

class TIdEventAcceptor : public std::enable_shared_from_this<TIdEventAcceptor> {
public:
    // Takes ownership of ADuplicate, even when it raises.
    TIdEventAcceptor(TIdEventServing& AServing, std::size_t ALoop, TIdListenerThread& AListener,
                     platform::TSocket ADuplicate);

    asio::io_context& Loop() { return FLoop; }
    std::size_t LoopIndex() const { return FLoopIndex; }
    TIdListenerThread& Listener() { return FListener; }
    // The local address of every client when the binding has one; else empty.
    const std::string& LocalIP() const { return FLocalIP; }

    // The acceptor's loop thread, both.
    void Start() { AcceptSome(); }
    void Close();

private:
    void AcceptSome();
    void WaitReadable();
    void BackOff();

    TIdEventServing& FServing;
    const std::size_t FLoopIndex;
    asio::io_context& FLoop;
    TIdListenerThread& FListener;
    asio::ip::tcp::acceptor FSocket;
    asio::steady_timer FBackOff;
    std::string FLocalIP;
    asio::ip::tcp::endpoint FPeer; // where the system's own accept puts the client's address
    bool FClosed = false;
};
