#pragma once
// The UDP server base: one receiving thread per binding. Each thread takes one
// datagram at a time and has DatagramRead run for it, on the program's main
// thread (ThreadedEvent false, through platform::Synchronize) or on itself
// (ThreadedEvent true); it receives the next datagram only after that returned.
// With ThreadedEvent true it takes the datagrams waiting from the system in
// one call, then has DatagramRead run for each of them in turn.
// A receiving thread also waits for the answers of the exchanges a derived
// server started on it (IdUDPExchange.h), in the same wait as for datagrams.

#include "platform/SocketPoller.h"
#include "platform/Thread.h"
#include "portmap/IdGlobal.h"
#include "portmap/IdUDPExchange.h"
#include "portmap/IdUDPSession.h"

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

class TIdUDPServer;

class TIdUDPListenerThread {
public:
    // A receiving thread looks for a stop request at least this often; a
    // stop also wakes it at once.
    static constexpr int AcceptWaitMs = 1000;
    // Datagrams taken from the binding in one go, before the thread turns to
    // the answers that came meanwhile.
    static constexpr int ReceiveBurst = 64;
    // Datagrams the concurrent handling takes from the system in one call;
    // the serialised handling takes one at a time.
    static constexpr int ReceiveBatch = 16;
    // After a datagram or an answer, the concurrent handling looks again
    // without sleeping for this long before it blocks: waking a sleeping
    // thread costs more than the whole exchange on a loopback or a fast
    // network, and an idle binding pays nothing, since the looking stops
    // this long after the last activity.
    static constexpr int BusyPollMicroseconds = 50;
    // Only while at most this many exchanges of the thread wait: with more,
    // answers keep coming and wake the thread anyway, and the processor
    // time the looking would burn is better left to the other programs.
    static constexpr std::size_t BusyPollMaxInFlight = 1;
    // Forwarding sockets opened ahead, each used for one exchange only.
    static constexpr std::size_t FreshSocketStock = 2;
    // How often the thread asks the system how many datagrams its binding's
    // receive buffer had to drop, where the system counts them.
    static constexpr int OverflowCheckMs = 1000;

    TIdUDPListenerThread(TIdUDPServer& AServer, TIdSocketHandle& ABinding);
    ~TIdUDPListenerThread();
    // Raises when the thread or its wait cannot be set up.
    void Start();
    void RequestStop();
    bool Started() const { return FThread.Joinable(); }
    bool Finished() const { return FFinished.load(); }
    void Join() { FThread.Join(); }
    TIdSocketHandle& Binding() { return FBinding; }
    // The exchanges waiting on this thread; for this thread only, that is for
    // DatagramRead with ThreadedEvent true.
    TIdUDPExchanges& Exchanges() { return FExchanges; }
    // The sessions of this thread's binding, for a server in session mode;
    // for this thread only, like Exchanges.
    TIdUDPSessions& Sessions() { return FSessions; }
    // A datagram socket of the IPv6 family when AIPv6, else of the IPv4 one,
    // opened ahead of need and never used yet, for one exchange;
    // InvalidSocket when none is at hand. The stock follows the family asked
    // for last. For this thread only.
    platform::TSocket TakeFreshSocket(bool AIPv6);

private:
    void Run();
    void ReceiveDatagrams();
    void HandleDatagram(const platform::TDatagram& ADatagram);
    void ReportFailure(const std::exception& AFailure);
    // Reports the datagrams the binding's receive buffer dropped since the
    // last look, when the system counts them.
    void CheckOverflow(TIdClock::time_point ANow);
    // Opens the sockets the next exchanges will take; after the request of
    // the current one has gone, so that opening them costs it no time.
    void RefillStock();
    void CloseStock();
    TIdUDPServer& FServer;
    TIdSocketHandle& FBinding;
    std::atomic<bool> FStopRequested{false};
    std::atomic<bool> FFinished{false};
    std::vector<TIdBytes> FBuffers;
    // The datagram being handled, as DatagramRead gets it.
    TIdBytes FData;
    std::vector<platform::TDatagram> FBatch;
    platform::TSocketPoller FPoller;
    TIdUDPExchanges FExchanges;
    TIdUDPSessions FSessions;
    std::vector<platform::TSocket> FStock;
    bool FStockIPv6 = false; // the family of FStock's sockets
    bool FCountsOverflow = false;
    std::uint64_t FOverflows = 0;
    TIdClock::time_point FNextOverflowCheck;
    platform::TThread FThread;
};

using TUDPReadEvent = std::function<void(TIdUDPListenerThread&, const TIdBytes&, TIdSocketHandle&)>;
// (thread, binding, message, exception class name)
using TIdUDPExceptionEvent =
    std::function<void(TIdUDPListenerThread&, TIdSocketHandle&, const std::string&, const std::string&)>;

class TIdUDPServer {
public:
    // The receive buffer asked for each binding: the documented rate of 8,000
    // unanswered datagrams a second, each taking about half a kilobyte of
    // data and half a kilobyte of the system's bookkeeping, fills it in half
    // a second, so a receiving thread held up that long (by a slow disk, a
    // busy processor) loses nothing. The system's default (about 200 KB on
    // Linux) overflowed within a few dozen milliseconds of such a hold-up.
    // Linux grants more than its usual ceiling only to a privileged process
    // (as the service runs); others get that ceiling.
    static constexpr int BindingReceiveBufferSize = 4 << 20;
    // The concurrent handling holds a socket per exchange in flight, so the
    // active servers of the process share its descriptors: each may hold at
    // most DescriptorShare() exchanges, whatever its own bound, and a flood
    // on one server leaves the others their part. Kept back for everything
    // else (TCP connections and their relays, log files, the program's own):
    // a quarter of the limit, at least DescriptorReserveMin.
    static constexpr long DescriptorReserveMin = 64;
    // The share of every active concurrent server under the process's
    // descriptor limit ALimit with AServers of them active; 0 for no limit.
    static int DescriptorShare(long ALimit, std::size_t AServers);

    TIdUDPServer();
    // Derived classes must call SetActive(false) in their own destructor.
    virtual ~TIdUDPServer();
    TIdUDPServer(const TIdUDPServer&) = delete;
    TIdUDPServer& operator=(const TIdUDPServer&) = delete;

    // Reads true while the first binding's socket is open.
    bool Active() const;
    // True: binds every binding and starts the receiving threads, all or
    // nothing: when a binding cannot be bound or a thread cannot start, it
    // raises with nothing left bound or running. False: stops them, ending
    // every exchange in flight, and returns when all have ended; on the main
    // thread it keeps running queued calls meanwhile.
    void SetActive(bool AValue);

    TIdSocketHandles& Bindings() { return FBindings; }
    std::uint16_t DefaultPort() const { return FBindings.DefaultPort(); }
    void SetDefaultPort(std::uint16_t AValue) { FBindings.SetDefaultPort(AValue); }
    int BufferSize() const { return FBufferSize; }
    void SetBufferSize(int AValue) { FBufferSize = AValue; }
    TIdReuseSocket ReuseSocket() const { return FReuseSocket; }
    void SetReuseSocket(TIdReuseSocket AValue) { FReuseSocket = AValue; }
    // Set only while inactive.
    bool ThreadedEvent() const { return FThreadedEvent; }
    void SetThreadedEvent(bool AValue) { FThreadedEvent = AValue; }
    // Session mode: what DatagramRead forwards waits on the receiving
    // threads' sessions (TIdUDPListenerThread::Sessions) rather than on
    // exchanges, and the bound counts sessions. Set only while inactive.
    bool SessionMode() const { return FSessionMode; }
    void SetSessionMode(bool AValue) { FSessionMode = AValue; }
    void SetOnUDPRead(TUDPReadEvent AEvent) { FOnUDPRead = std::move(AEvent); }
    void SetOnUDPException(TIdUDPExceptionEvent AEvent) { FOnUDPException = std::move(AEvent); }

    // The message of a failure reported by a forwarding socket while its
    // exchange waited (most often the mapped host's port unreachable).
    virtual std::string ForwardFailureText(int AError) const;

protected:
    // Runs for every datagram; the base fires OnUDPRead.
    virtual void DatagramRead(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                              TIdSocketHandle& ABinding);
    // The bound on the exchanges in flight on all receiving threads.
    TIdUDPExchangeLimit& ExchangeLimit() { return FExchangeLimit; }
    const TIdUDPExchangeLimit& ExchangeLimit() const { return FExchangeLimit; }

private:
    friend class TIdUDPListenerThread;
    void Dispatch(const std::function<void()>& AMethod);
    void Activate();
    void Deactivate();
    // Joins or leaves the servers sharing the descriptors, and gives each
    // its new share.
    void ShareDescriptors(bool AJoin);

    TIdSocketHandles FBindings;
    bool FActive = false;
    int FBufferSize = 8192;
    TIdReuseSocket FReuseSocket = rsOSDependent;
    bool FThreadedEvent = false;
    bool FSessionMode = false;
    TUDPReadEvent FOnUDPRead;
    TIdUDPExceptionEvent FOnUDPException;
    TIdUDPExchangeLimit FExchangeLimit;
    std::vector<std::unique_ptr<TIdUDPListenerThread>> FListeners;
};

// The forwarding socket: one datagram out, at most one answer back, only from
// the address and port the datagram went to.
class TIdUDPClient {
public:
    TIdUDPClient() = default;
    ~TIdUDPClient();
    TIdUDPClient(const TIdUDPClient&) = delete;
    TIdUDPClient& operator=(const TIdUDPClient&) = delete;

    void SetHost(const std::string& AValue) { FHost = AValue; }
    void SetPort(std::uint16_t AValue) { FPort = AValue; }
    int BufferSize() const { return FBufferSize; }
    int ReceiveTimeout() const { return FReceiveTimeout; }
    void SetReceiveTimeout(int AValue) { FReceiveTimeout = AValue; }

    // Resolves Host (through the process's shared resolver, IdResolver.h,
    // unless addresses were given with SetAddresses) and sends ABytes as one
    // datagram to the first usable address: the first, in the resolver's
    // order, that a socket of its family can be opened and connected to.
    void SendBuffer(const TIdBytes& ABytes);
    // Host's addresses, already resolved by the caller.
    void SetAddresses(TIdAddresses AAddresses) {
        FAddresses = std::move(AAddresses);
        FAddressSet = true;
    }
    // Waits at most ReceiveTimeout for the answer. Returns its length (the
    // buffer holds it), or 0 when none came, the peer's port was reported
    // unreachable, or the answer did not fit in the buffer (it is dropped).
    std::size_t ReceiveBuffer(TIdBytes& ABuffer);
    // Hands the socket over to the caller, who closes it.
    platform::TSocket Release();
    // Gives the client a socket of its own (of the IPv6 family when AIPv6),
    // opened but never used, for SendBuffer to use instead of opening one
    // where the address's family is the same; InvalidSocket is ignored.
    void UseSocket(platform::TSocket ASocket, bool AIPv6);

private:
    std::string FHost;
    std::uint16_t FPort = 0;
    TIdAddresses FAddresses;
    bool FAddressSet = false;
    int FBufferSize = 8192;
    int FReceiveTimeout = 2000;
    platform::TSocket FSocket = platform::InvalidSocket;
    bool FSocketIPv6 = false; // the family of FSocket
};
