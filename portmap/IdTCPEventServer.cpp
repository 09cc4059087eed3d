/*
 * Serves a port mapper's clients on shared event loops. Acceptors hand new clients to Accepted,
 * which gives an admitted one a context and a relay, links the relay into the live list and starts
 * it; the relay comes back through Ended when its connection is over. FLock guards the list, its
 * count and FStopping, because loop threads and the activating thread meet there. Start needs
 * bindings that already listen, and Stop closes them and waits for the list to empty.
 */
#include "portmap/IdTCPEventServer.h"

#include "portmap/IdConnectionMemory.h"
#include "portmap/IdEventAcceptor.h"
#include "portmap/IdIOEngine.h"
#include "portmap/IdTCPRelay.h"

#include <future>
#include <utility>
#include <vector>

TIdEventServing::TIdEventServing(TIdMappedPortTCP& AServer) : FServer(AServer) {}

TIdEventServing::~TIdEventServing() = default;

// The work captures this frame by reference, which holds because the frame waits for done. Called
// on ALoop's own thread, it would block the thread that has to run the work.
void TIdEventServing::RunOn(TIdEventLoop& ALoop, const std::function<void()>& AWork) {
    std::promise<void> done;
    ALoop.Post([&] {
        AWork();
        done.set_value();
    });
    done.get_future().wait();
}

void TIdEventServing::Start() {
    TIdIOEngine& engine = TIdIOEngine::Instance();
    TIdSocketHandles& bindings = FServer.Bindings();
    try {
        for (std::size_t i = 0; i < bindings.Count(); ++i) {
            // Acceptors keep a reference to their listener, so it is held by pointer and stays in
            // place when the vector grows.
            FListeners.push_back(std::make_unique<TIdListenerThread>(FServer, bindings[i]));
#ifdef _WIN32
            // One loop accepts for each binding, and the bindings take turns
            // at the loops.
            int error = 0;
            const platform::TSocket duplicate = platform::DuplicateSocket(bindings[i].Handle(), error);
            if (duplicate == platform::InvalidSocket)
                throw EIdSocketError(error);
            // With 4 loops, bindings 0 to 3 take loops 0 to 3 and binding 4 takes loop 0 again.
            FAcceptors.push_back(std::make_shared<TIdEventAcceptor>(*this, i % engine.LoopCount(),
                                                                    *FListeners.back(), duplicate));
#else
            // Every loop accepts on every binding's one listening socket.
            for (std::size_t loop = 0; loop < engine.LoopCount(); ++loop)
                FAcceptors.push_back(std::make_shared<TIdEventAcceptor>(*this, loop, *FListeners.back(),
                                                                        bindings[i].Handle()));
#endif
        }
    } catch (...) {
        FAcceptors.clear(); // none has started: closing them needs no loop
        FListeners.clear();
        throw;
    }
    // Posted only once all acceptors exist, so a failure above finds none at work. The captured
    // pointer keeps the acceptor alive until its loop gets to it.
    for (auto& acceptor : FAcceptors)
        acceptor->Loop().Post([acceptor] {
            try {
                acceptor->Start();
            } catch (const std::exception& e) {
                acceptor->Listener().Report(e); // the other loops accept
            }
        });
}

void TIdEventServing::Stop() {
    {
        std::lock_guard lock(FLock);
        FStopping = true;
    }
    // Accepted runs on the same loop thread as Close, so a client being taken in is linked or
    // dropped before Close runs. After this loop no new relay can appear, and the list read below
    // is complete.
    for (auto& acceptor : FAcceptors)
        RunOn(acceptor->Loop(), [&] { acceptor->Close(); });
    FAcceptors.clear();
    TIdSocketHandles& bindings = FServer.Bindings();
    for (std::size_t i = 0; i < bindings.Count(); ++i)
        bindings[i].CloseSocket();

    std::vector<std::shared_ptr<TIdTCPRelay>> live;
    {
        std::lock_guard lock(FLock);
        live.reserve(FRelayCount);
        for (TIdTCPRelay* relay = FRelays; relay; relay = relay->SetNext)
            live.push_back(relay->Self);
    }
    // A relay is touched only on its own loop. One that ended in the meantime is kept alive by the
    // captured pointer, and its Stop returns at once.
    for (auto& relay : live)
        relay->Loop().Post([relay] { relay->Stop(); });
    live.clear();
    {
        std::unique_lock lock(FLock);
        FChanged.wait(lock, [this] { return FRelays == nullptr; });
        FStopping = false;
    }
    FListeners.clear();
}

std::size_t TIdEventServing::ConnectionCount() {
    std::lock_guard lock(FLock);
    return FRelayCount;
}

void TIdEventServing::Accepted(TIdEventAcceptor& AAcceptor, TIdAcceptedSocket&& AClient,
                               const platform::TSocketAddress& APeer) {
    const int most = FServer.MaxConnections();
    bool full = false;
    {
        std::lock_guard lock(FLock);
        if (FStopping)
            return; // the socket closes with AClient
        // A limit of 0 or less means none; with a limit of 100, a client that comes while 100
        // relays live is refused.
        full = most > 0 && FRelayCount >= static_cast<std::size_t>(most);
    }
    if (full) {
        AAcceptor.Listener().Report(TIdCustomTCPServer::ConnectionLimitRefusal(most));
        return; // the socket closes with AClient
    }
    std::shared_ptr<TIdTCPRelay> relay;
    std::unique_ptr<TIdContext> context;
    try {
        const auto handle = static_cast<platform::TSocket>(AClient.native_handle());
        // A new socket has Nagle's algorithm on: only turning it off costs a call.
        if (!FServer.UseNagle())
            platform::SetNoDelay(handle, true);
        context = FServer.CreateContext();
        TIdMappedPortTCP::SetClientAddresses(*context, handle, AAcceptor.Listener().Binding(), AAcceptor.LocalIP(),
                                             APeer);
        FServer.ContextCreated(*context); // a refusal closes the client with AClient
        // The connection knows the descriptor; the relay's socket object
        // owns it and closes it.
        context->FConnection.SetOwnerOnly();
        context->FConnection.Adopt(handle);
        relay = std::allocate_shared<TIdTCPRelay>(TIdConnectionAllocator<TIdTCPRelay>(), *this,
                                                 AAcceptor.LoopIndex(), std::move(context), std::move(AClient));
    } catch (const std::exception& e) {
        // The context still holds the descriptor if making the relay failed. Without Forget both
        // it and AClient would close the same one.
        if (context)
            context->FConnection.Forget(); // AClient closes it
        AAcceptor.Listener().Report(e);
        return;
    }
    {
        std::lock_guard lock(FLock);
        // The relay owns itself while it is linked, as the list holds plain pointers; Ended takes
        // this reference away.
        relay->Self = relay;
        relay->SetNext = FRelays;
        if (FRelays)
            FRelays->SetPrevious = relay.get();
        FRelays = relay.get();
        ++FRelayCount;
    }
    TIdIOEngine::Instance().Serving(AAcceptor.LoopIndex(), +1);
    // Start can fail and run Ended before it returns, so the relay must already be linked and
    // counted.
    relay->Start();
}

void TIdEventServing::Ended(TIdTCPRelay& ARelay) {
    TIdIOEngine::Instance().Serving(ARelay.LoopIndex(), -1);
    std::shared_ptr<TIdTCPRelay> last;
    {
        std::lock_guard lock(FLock);
        // Taking B out of A, B, C makes A point to C and C back to A; without a previous relay,
        // the head moves on instead.
        if (ARelay.SetPrevious)
            ARelay.SetPrevious->SetNext = ARelay.SetNext;
        else
            FRelays = ARelay.SetNext;
        if (ARelay.SetNext)
            ARelay.SetNext->SetPrevious = ARelay.SetPrevious;
        ARelay.SetPrevious = ARelay.SetNext = nullptr;
        --FRelayCount;
        // Holds the relay past the unlinking, since ARelay is still used below.
        last = std::move(ARelay.Self);
        // Notified under the lock, so Stop cannot return, and this object cannot go, before the
        // call is done.
        FChanged.notify_all();
    }
    // Released once the loop has dealt with what the system reported with
    // the event at hand, which may still name the relay.
    ARelay.Loop().Retire(std::move(last));
}
