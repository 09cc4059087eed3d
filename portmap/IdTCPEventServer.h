#pragma once
// Event-driven serving of a TCP port mapper: the process's event loops
// (TIdIOEngine) accept the clients and relay their bytes, with no thread of
// its own per connection. Internal to the network layer.
//
// Who owns what, and where it is:
//   TIdEventServing   one per active mapper: its acceptors and the set of
//                     live relays, which deactivation ends (this file)
//   TIdEventAcceptor  takes clients off a binding's queue on one loop, which
//                     serves them: on Linux one per binding and loop, on
//                     Windows one per binding (IdEventAcceptor.h)
//   TIdTCPRelay       one per connection: the context, both sockets, the
//                     bytes not yet sent. Lives on the loop it was placed on;
//                     everything it does runs on that loop's thread, so it
//                     needs no lock (IdTCPRelay.h)
//   TIdDeadlineSweep  one per loop: the connects' and half-closed
//                     connections' deadlines (IdDeadlineSweep.h)
//   TIdEventLoop      the loops themselves (IdEventLoop.h, IdIOEngine.h)
//   the loop's read buffer, burst memory and pipes: IdEventLoopResources.h,
//                     IdSplicePipe.h
//
// A connection fires the mapper's events in the same order and with the same
// data as a connection thread would; they run on its loop's thread, so a
// handler that blocks holds up the other connections of that loop.

#include "portmap/IdIOEngine.h"
#include "portmap/IdMappedPortTCP.h"

#ifdef _WIN32
#include <asio/ip/tcp.hpp>
#endif

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

class TIdEventAcceptor;
class TIdTCPRelay;

// A client just accepted: closed with this object unless a relay took it.
#ifdef _WIN32
using TIdAcceptedSocket = asio::ip::tcp::socket;
#else
class TIdAcceptedSocket {
public:
    explicit TIdAcceptedSocket(platform::TSocket AHandle) : FHandle(AHandle) {}
    ~TIdAcceptedSocket() {
        if (FHandle != platform::InvalidSocket)
            platform::CloseSocket(FHandle);
    }
    TIdAcceptedSocket(const TIdAcceptedSocket&) = delete;
    TIdAcceptedSocket& operator=(const TIdAcceptedSocket&) = delete;
    platform::TSocket native_handle() const { return FHandle; }
    platform::TSocket release() { return std::exchange(FHandle, platform::InvalidSocket); }

private:
    platform::TSocket FHandle;
};
#endif

class TIdEventServing {
public:
    explicit TIdEventServing(TIdMappedPortTCP& AServer);
    ~TIdEventServing();
    TIdEventServing(const TIdEventServing&) = delete;
    TIdEventServing& operator=(const TIdEventServing&) = delete;

    // Activating thread, after every binding listens: an acceptor for every
    // binding. Raises, with nothing left accepting.
    void Start();
    // Activating thread: stops accepting, ends every live connection and
    // returns when all have ended and no handler of this server runs.
    void Stop();
    // Any thread.
    std::size_t ConnectionCount();

private:
    friend class TIdEventAcceptor;
    friend class TIdTCPRelay;
    // An acceptor's loop thread, for each client taken off the queue: the
    // acceptor's loop serves it.
    void Accepted(TIdEventAcceptor& AAcceptor, TIdAcceptedSocket&& AClient, const platform::TSocketAddress& APeer);
    // A relay's loop thread, once its connection has ended.
    void Ended(TIdTCPRelay& ARelay);
    // Runs AWork on ALoop's thread and waits for it.
    static void RunOn(TIdEventLoop& ALoop, const std::function<void()>& AWork);

    TIdMappedPortTCP& FServer;
    // Activating thread only (set up in Start, torn down in Stop).
    std::vector<std::unique_ptr<TIdListenerThread>> FListeners; // never started: what refusals name
    std::vector<std::shared_ptr<TIdEventAcceptor>> FAcceptors;
    std::mutex FLock;
    std::condition_variable FChanged; // signalled when FRelays shrinks
    // The live relays, linked through themselves (no node to allocate per
    // connection), and how many. Guarded by FLock.
    TIdTCPRelay* FRelays = nullptr;
    std::size_t FRelayCount = 0;
    bool FStopping = false; // guarded by FLock
};
