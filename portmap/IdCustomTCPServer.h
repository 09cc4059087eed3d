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
#include "portmap/IdConnectionMemory.h"
#include "portmap/IdTCPConnection.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

class TIdCustomTCPServer;
class TIdListenerThread;

// One descriptor the process holds back for the moment it runs out of them.
// When accepting fails for lack of descriptors the waiting client stays in the
// accept queue, and the listening socket stays readable, until the client
// gives up; spending the reserve frees exactly one descriptor, so the client
// can be taken off the queue and closed at once (and why written down) before
// the reserve is taken back. One reserve serves every server of the process.
class TIdDescriptorReserve {
public:
    static TIdDescriptorReserve& Instance();
    // Takes the reserve when it is not held; false when no descriptor is free.
    bool Ensure();
    // Frees the reserve, runs AWork, and takes the reserve again. False (and
    // AWork not run) when no reserve was held and none could be taken.
    // ABefore, when given, runs first under the same locks with the reserve
    // still held; when it returns true nothing is spent (and Spend is true).
    bool Spend(const std::function<void()>& AWork, const std::function<bool()>& ABefore = nullptr);
    bool Held();
    // platform::Accept, but never while the reserve is being spent: several
    // threads accept on one listening socket, and one of them taking the
    // descriptor the reserve just freed would leave the refusal without one.
    platform::TSocket Accept(platform::TSocket AListener, platform::TSocketAddress& APeer, int& AError);

private:
    TIdDescriptorReserve() = default;
    ~TIdDescriptorReserve();
    bool EnsureLocked();
    std::mutex FLock; // guards FHandle; held while the reserve is spent
    std::shared_mutex FAccepting; // shared by every accept, exclusive while the reserve is spent
    platform::TSocket FHandle = platform::InvalidSocket;
};

// One accepted connection: the client connection and its binding (local end
// and the peer's address, readable until the context is destroyed).
class TIdContext : public TIdConnectionObject {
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
    friend class TIdEventServing;
    friend class TIdTCPRelay;
    TIdTCPConnection FConnection;
    TIdSocketHandle FBinding; // addresses only; the socket lives in FConnection
    std::atomic<bool> FStopped{false};
};

using TIdServerContext = TIdContext;
using TIdServerThreadEvent = std::function<void(TIdContext&)>;
using TIdServerThreadExceptionEvent = std::function<void(TIdContext&, const std::exception&)>;
using TIdListenExceptionEvent = std::function<void(TIdListenerThread&, const std::exception&)>;

// Threads: the owner's thread (the one that activates and deactivates) makes
// every call, except ConnectionCount, which any thread may make, and
// SetActive(false), which must not be called from a thread of the server
// itself (an event handler): it waits for those threads.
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
    // Connections served at once; one more is closed at once and reported
    // (OnListenException, ConnectionLimitRefusal). 0 or less: no limit.
    int MaxConnections() const { return FMaxConnections; }
    void SetMaxConnections(int AValue) { FMaxConnections = AValue; }
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    bool UseNagle() const { return FUseNagle; }
    void SetUseNagle(bool AValue) { FUseNagle = AValue; }

    // Events are set before activation; they fire on the connection's thread,
    // except OnListenException, which fires on the accepting thread: with an
    // EIdClientRefused when a client was closed at once instead of served
    // (no descriptor or thread to be had, or a limit of a derived server),
    // with the failure otherwise.
    void SetOnConnect(TIdServerThreadEvent AEvent) { FOnConnect = std::move(AEvent); }
    void SetOnExecute(TIdServerThreadEvent AEvent) { FOnExecute = std::move(AEvent); }
    void SetOnDisconnect(TIdServerThreadEvent AEvent) { FOnDisconnect = std::move(AEvent); }
    void SetOnException(TIdServerThreadExceptionEvent AEvent) { FOnException = std::move(AEvent); }
    void SetOnListenException(TIdListenExceptionEvent AEvent) { FOnListenException = std::move(AEvent); }

    // Number of connections that have not ended yet.
    virtual std::size_t ConnectionCount();
    // What a client refused at MaxConnections is told with.
    static EIdClientRefused ConnectionLimitRefusal(int AMaxConnections);

protected:
    // Activation has bound and listened on every binding: start taking
    // clients (base: one accepting thread per binding, a thread per
    // connection). On failure nothing may be left running.
    virtual void StartServing();
    // Stop taking clients, close the listening sockets, end every live
    // connection, and return when all have ended.
    virtual void StopServing();

    // The class of contexts: derived servers make their own.
    virtual std::unique_ptr<TIdContext> CreateContext();
    // Runs on the accepting thread; raising EIdClientRefused closes the client
    // at once, before a thread is given to it.
    virtual void ContextCreated(TIdContext& AContext);
    // Base versions: OnConnect; OnExecute then "still connected"; OnDisconnect.
    virtual void StartConnection(TIdContext& AContext);
    virtual bool ExecuteConnection(TIdContext& AContext);
    virtual void EndConnection(TIdContext& AContext);
    // Deactivation: make the connection's thread return from whatever blocks it.
    virtual void InterruptConnection(TIdContext& AContext);

    void DoConnect(TIdContext& AContext);
    void DoExecute(TIdContext& AContext);
    // Fills in a new client's local end and peer. The local end is ALocalIP
    // (a binding to one address knows it) with the binding's port, or else
    // what the system says of ASocket, or else the binding's own.
    static void SetClientAddresses(TIdContext& AContext, platform::TSocket ASocket, const TIdSocketHandle& ABinding,
                                   const std::string& ALocalIP, const platform::TSocketAddress& APeer);
    bool HasOnExecute() const { return static_cast<bool>(FOnExecute); }
    void DoDisconnect(TIdContext& AContext);
    void DoException(TIdContext& AContext, const std::exception& AException);
    void DoListenException(TIdListenerThread& AThread, const std::exception& AException);

private:
    friend class TIdListenerThread;
    struct TSlot {
        std::unique_ptr<TIdContext> Context; // null once released; guarded by FSlotsLock
        bool Finished = false;               // guarded by FSlotsLock
    };
    // A connection thread. When its connection has ended it waits, idle, for
    // the next one instead of ending: creating and ending a thread per
    // connection cost more than the whole relay of a short connection. At
    // most MaxIdleWorkers wait; the others end and are joined.
    struct TWorker {
        platform::TThread Thread;
        TSlot* Slot = nullptr; // the connection to run; guarded by FSlotsLock
        bool Exit = false;     // guarded by FSlotsLock
        bool Exited = false;   // guarded by FSlotsLock
        std::condition_variable Wake; // with FSlotsLock
    };
    static constexpr std::size_t MaxIdleWorkers = 32;

    void Activate();
    void Deactivate();
    // Raises EIdClientRefused when the client was closed instead of served.
    void Accepted(platform::TSocket ASocket, const platform::TSocketAddress& APeer,
                  TIdSocketHandle& ABinding);
    void RunConnection(TSlot& ASlot);
    void WorkerLoop(TWorker& AWorker);
    void ReapFinished();

    // Settings and events: written by the owner before activation, read by
    // every thread of the server after it.
    TIdSocketHandles FBindings;
    bool FActive = false; // the owner's thread only
    int FListenQueue = 15;
    int FMaxConnections = 0;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FUseNagle = true;
    TIdServerThreadEvent FOnConnect, FOnExecute, FOnDisconnect;
    TIdServerThreadExceptionEvent FOnException;
    TIdListenExceptionEvent FOnListenException;

    // The accepting threads: started and stopped by the owner's thread.
    std::vector<std::unique_ptr<TIdListenerThread>> FListeners;
    // The connections and the pool of their threads. The accepting threads
    // add slots and hand them to workers, the workers run and finish them,
    // the accepting threads reap the finished ones, deactivation waits for
    // all: every one of them under this one lock.
    std::mutex FSlotsLock;
    std::condition_variable FSlotsChanged; // with FSlotsLock: a slot finished or a worker exited
    std::list<TSlot> FSlots;               // guarded by FSlotsLock
    std::size_t FLiveCount = 0;            // guarded by FSlotsLock
    std::list<TWorker> FWorkers;           // guarded by FSlotsLock
    std::vector<TWorker*> FIdleWorkers;    // guarded by FSlotsLock
    bool FStopping = false;                // guarded by FSlotsLock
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
    friend class TIdEventAcceptor;
    friend class TIdEventServing;
    void Run();
    // Accepting failed with ACode for lack of descriptors: takes the waiting
    // client off the queue with the reserve and closes it. shNoReserve when
    // that could not be done (the caller then backs off). shServed when the
    // shortage had ended by then (another thread may have refused the client
    // that met it): AServed and APeer are a client to serve as usual.
    enum TShortage { shRefused, shNoneWaiting, shNoReserve, shServed };
    TShortage RefuseForShortage(platform::TSocket AListener, int ACode, platform::TSocket& AServed,
                                platform::TSocketAddress& APeer);
    // OnListenException; a failure of the handler goes no further.
    void Report(const std::exception& AException);
    TIdCustomTCPServer& FServer;
    TIdSocketHandle& FBinding;
    std::atomic<bool> FStopRequested{false};
    platform::TThread FThread;
};
