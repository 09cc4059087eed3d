#pragma once
// The multi-threaded TCP server base: one accepting thread per binding, one
// thread per accepted connection running the per-connection hooks, and the
// guarded list of live contexts that deactivation uses to end them all.
//
//   accepting thread --accept--> context + thread --> StartConnection
//                                                 --> ExecuteConnection (repeated while true)
//                                                 --> EndConnection (always once started)
//                                                 --> context released, thread joined later

#include "platform/Thread.h"
#include "portmap/IdTCPConnection.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

class TIdCustomTCPServer;
class TIdListenerThread;

// One accepted connection: the client connection and its binding (local end
// and the peer's address, readable until the context is destroyed).
class TIdContext {
public:
    TIdContext() = default;
    virtual ~TIdContext() = default;
    TIdContext(const TIdContext&) = delete;
    TIdContext& operator=(const TIdContext&) = delete;

    TIdTCPConnection& Connection() { return FConnection; }
    TIdSocketHandle& Binding() { return FBinding; }
    const TIdSocketHandle& Binding() const { return FBinding; }
    // Set by deactivation; the connection must end.
    bool Stopped() const { return FStopped.load(); }

private:
    friend class TIdCustomTCPServer;
    TIdTCPConnection FConnection;
    TIdSocketHandle FBinding; // addresses only; the socket lives in FConnection
    std::atomic<bool> FStopped{false};
};

using TIdServerContext = TIdContext;
using TIdServerThreadEvent = std::function<void(TIdContext&)>;
using TIdServerThreadExceptionEvent = std::function<void(TIdContext&, const std::exception&)>;
using TIdListenExceptionEvent = std::function<void(TIdListenerThread&, const std::exception&)>;

class TIdCustomTCPServer {
public:
    // Stack of each connection thread: the relay needs little, and thousands
    // of connections should stay cheap. Leaves room for the system resolver.
    static constexpr std::size_t ConnectionStackSize = 256 * 1024;
    // An accepting thread checks for a stop request at least this often.
    static constexpr int AcceptWaitMs = 250;

    TIdCustomTCPServer();
    // Deactivates. Derived classes must call SetActive(false) in their own
    // destructor, while their hooks still exist.
    virtual ~TIdCustomTCPServer();
    TIdCustomTCPServer(const TIdCustomTCPServer&) = delete;
    TIdCustomTCPServer& operator=(const TIdCustomTCPServer&) = delete;

    bool Active() const { return FActive; }
    // True: binds and listens on every binding, all or nothing; raises on
    // failure. False: stops accepting, ends every live connection and returns
    // only when every thread of the server has ended.
    void SetActive(bool AValue);

    TIdSocketHandles& Bindings() { return FBindings; }
    std::uint16_t DefaultPort() const { return FBindings.DefaultPort(); }
    void SetDefaultPort(std::uint16_t AValue) { FBindings.SetDefaultPort(AValue); }
    int ListenQueue() const { return FListenQueue; }
    void SetListenQueue(int AValue) { FListenQueue = AValue; }
    // 0 or less: no limit.
    int MaxConnections() const { return FMaxConnections; }
    void SetMaxConnections(int AValue) { FMaxConnections = AValue; }
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }

    // Events are set before activation; they fire on the connection's thread.
    void SetOnConnect(TIdServerThreadEvent AEvent) { FOnConnect = std::move(AEvent); }
    void SetOnExecute(TIdServerThreadEvent AEvent) { FOnExecute = std::move(AEvent); }
    void SetOnDisconnect(TIdServerThreadEvent AEvent) { FOnDisconnect = std::move(AEvent); }
    void SetOnException(TIdServerThreadExceptionEvent AEvent) { FOnException = std::move(AEvent); }
    void SetOnListenException(TIdListenExceptionEvent AEvent) { FOnListenException = std::move(AEvent); }

    // Number of connections whose thread has not ended yet.
    std::size_t ConnectionCount();

protected:
    // The class of contexts: derived servers make their own.
    virtual std::unique_ptr<TIdContext> CreateContext();
    virtual void ContextCreated(TIdContext& AContext);
    // Base versions: OnConnect; OnExecute then "still connected"; OnDisconnect.
    virtual void StartConnection(TIdContext& AContext);
    virtual bool ExecuteConnection(TIdContext& AContext);
    virtual void EndConnection(TIdContext& AContext);
    // Deactivation: make the connection's thread return from whatever blocks it.
    virtual void InterruptConnection(TIdContext& AContext);

    void DoConnect(TIdContext& AContext);
    void DoExecute(TIdContext& AContext);
    void DoDisconnect(TIdContext& AContext);
    void DoException(TIdContext& AContext, const std::exception& AException);

private:
    friend class TIdListenerThread;
    struct TSlot {
        std::unique_ptr<TIdContext> Context; // null once released
        bool Finished = false;
    };
    // A connection thread. When its connection has ended it waits, idle, for
    // the next one instead of ending: creating and ending a thread per
    // connection cost more than the whole relay of a short connection. At
    // most MaxIdleWorkers wait; the others end and are joined.
    struct TWorker {
        platform::TThread Thread;
        TSlot* Slot = nullptr; // the connection to run; guarded by FSlotsLock
        bool Exit = false;
        bool Exited = false;
        std::condition_variable Wake;
    };
    static constexpr std::size_t MaxIdleWorkers = 32;

    void Activate();
    void Deactivate();
    void Accepted(platform::TSocket ASocket, const platform::TSocketAddress& APeer,
                  TIdSocketHandle& ABinding);
    void RunConnection(TSlot& ASlot);
    void WorkerLoop(TWorker& AWorker);
    void ReapFinished();

    TIdSocketHandles FBindings;
    bool FActive = false;
    int FListenQueue = 15;
    int FMaxConnections = 0;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FUseNagle = true;
    TIdServerThreadEvent FOnConnect, FOnExecute, FOnDisconnect;
    TIdServerThreadExceptionEvent FOnException;
    TIdListenExceptionEvent FOnListenException;

    std::vector<std::unique_ptr<TIdListenerThread>> FListeners;
    std::mutex FSlotsLock;
    std::condition_variable FSlotsChanged;
    std::list<TSlot> FSlots;
    std::size_t FLiveCount = 0;
    std::list<TWorker> FWorkers;
    std::vector<TWorker*> FIdleWorkers;
    bool FStopping = false;
};

// Accepts on one binding, in slices of AcceptWaitMs, until told to stop.
class TIdListenerThread {
public:
    TIdListenerThread(TIdCustomTCPServer& AServer, TIdSocketHandle& ABinding);
    ~TIdListenerThread();
    void Start();
    void Stop();
    TIdSocketHandle& Binding() { return FBinding; }

private:
    void Run();
    TIdCustomTCPServer& FServer;
    TIdSocketHandle& FBinding;
    std::atomic<bool> FStopRequested{false};
    platform::TThread FThread;
};
