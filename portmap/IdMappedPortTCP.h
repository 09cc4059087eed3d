#pragma once
// The TCP port mapper: every accepted connection gets its own thread and its
// own outbound connection to MappedHost:MappedPort, and the bytes are relayed
// unchanged and in order both ways.
//
//   client ──► Connection ──ForwardClientData──► OutboundClient ──► mapped host
//   client ◄── Connection ◄─ForwardOutboundData── OutboundClient ◄── mapped host
//
// Events, all on the connection's own thread:
//   OnBeforeConnect       first thing; no outbound connection yet
//   OnConnect             outbound object exists, before resolving and connecting
//   OnOutboundConnect     both connected
//   OnExecute             client bytes are in NetData, before they go out (may replace them)
//   OnOutboundData        likewise for bytes from the mapped host
//   OnOutboundDisconnect  the mapped host has ended its stream and all it sent is forwarded
//   OnDisconnect          exactly once per connection, at its end (also after a failed connect)
//   OnException           the failure that ended a connection (the orderly close included)
//
// An end of stream from either side is passed on to the other side as an end
// of stream, and the other direction keeps flowing until it ends too: a client
// that half-closes still receives the whole answer. Once one side has ended,
// the other direction may stay idle for HalfClosedIdleTimeout at most; then
// both are closed ("Read timed out.").
//
// Bounds that keep one stuck mapped host from holding the process's threads
// and descriptors (all off by default, as the component pack has them, except
// the half-closed idle time, which only exists because the half-close is
// passed on):
//   ConnectTimeout      each outbound connect fails after this ("Connect timed out.")
//   MaxPendingConnects  clients whose outbound connect is still pending; one
//                       more is closed at once (OnListenException, EIdClientRefused)
//   MaxConnections      connections relayed at once; one more is closed at once
//   AllowedClients      a client outside the list is closed at once
//                       (EIdClientNotAllowed)

#include "portmap/IdAllowedClients.h"
#include "portmap/IdCustomTCPServer.h"
#include "portmap/IdMappedTarget.h"
#include "portmap/IdTrafficCounters.h"

#include <memory>
#include <mutex>

class TIdMappedPortTCP;
class TIdEventServing;
class TIdTCPRelay;

class TIdMappedPortContext : public TIdContext {
public:
    explicit TIdMappedPortContext(TIdMappedPortTCP& AServer);
    ~TIdMappedPortContext() override;

    // Absent until ConnectOutbound has run.
    TIdTCPClient* OutboundClient() { return FOutboundClient.get(); }
    TIdBytes& NetData() { return FNetData; }
    void SetNetData(TIdBytes AValue) { FNetData = std::move(AValue); }
    int ConnectTimeOut() const { return FConnectTimeOut; }
    void SetConnectTimeOut(int AValue) { FConnectTimeOut = AValue; }
    TIdMappedPortTCP& Server() { return FServer; }

    // One pass of the relay; AWait allows it to wait for data (at most the
    // half-closed idle time once one side has ended).
    virtual void RelayPass(bool AWait);
    virtual void ForwardClientData();
    virtual void ForwardOutboundData();
    virtual void ConnectOutbound();

private:
    friend class TIdMappedPortTCP;
    friend class TIdTCPRelay;
    void InterruptAll();

    std::mutex FOutboundLock; // guards FOutboundClient against deactivation
    std::unique_ptr<TIdTCPClient> FOutboundClient;
    int FConnectTimeOut = -1;
    TIdBytes FNetData;
    TIdMappedPortTCP& FServer;
    bool FOutboundDisconnected = false;
    bool FPending = false; // counted in the server's pending connects
};

class TIdMappedPortTCP : public TIdCustomTCPServer {
public:
    // Once one side of a connection has ended its stream, how long the other
    // direction may stay idle before both are closed. Without a bound a mapped
    // host that closes while its client stays silent (or the reverse) holds a
    // thread and two sockets for ever. 60 s is Linux's own bound for a socket
    // whose peer never finishes the close (tcp_fin_timeout, FIN-WAIT-2), and
    // is above what proxies usually give a half-closed side (HAProxy's
    // "timeout client-fin" / "server-fin", typically 1 to 30 s), so a slow
    // answer to a half-closed request still gets through.
    static constexpr int DefaultHalfClosedIdleMs = 60000;

    TIdMappedPortTCP();
    ~TIdMappedPortTCP() override;

    // How connections are served; set before activation. False (the
    // component's own model): an accepting thread per binding and a thread
    // per connection. True: the process's event loops accept and relay every
    // connection, with no thread of its own per connection; the events fire
    // on the loop's thread, so a handler must not block for long.
    bool EventDriven() const { return FEventDriven; }
    void SetEventDriven(bool AValue) { FEventDriven = AValue; }
    std::size_t ConnectionCount() override;

    std::string MappedHost() const { return FTarget.Load()->Host; }
    void SetMappedHost(const std::string& AValue) { FTarget.Store(AValue, MappedPort()); }
    std::uint16_t MappedPort() const { return FTarget.Load()->Port; }
    void SetMappedPort(std::uint16_t AValue) { FTarget.Store(MappedHost(), AValue); }
    // Host and port as one pair, for a new client. Setting them while active
    // sends later clients to the new pair; connections already made keep theirs.
    std::shared_ptr<const TIdMappedTarget> MappedTarget() const { return FTarget.Load(); }
    void SetMappedTarget(const std::string& AHost, std::uint16_t APort) { FTarget.Store(AHost, APort); }

    // Milliseconds each outbound connect may take (copied into every new
    // context's ConnectTimeOut); -1 or 0: the system's own time-out. Set before
    // activation.
    int ConnectTimeout() const { return FConnectTimeout; }
    void SetConnectTimeout(int AValue) { FConnectTimeout = AValue; }
    // Most clients whose outbound connect may be pending at once; 0 or less:
    // no limit. Set before activation.
    int MaxPendingConnects() const { return FMaxPendingConnects; }
    void SetMaxPendingConnects(int AValue) { FMaxPendingConnects = AValue; }
    int PendingConnects() const { return FPendingConnects.load(); }
    // The clients served; null (the default) or an empty list: every one.
    // Set before activation.
    const std::shared_ptr<const TIdAllowedClients>& AllowedClients() const { return FAllowedClients; }
    void SetAllowedClients(std::shared_ptr<const TIdAllowedClients> AValue) {
        FAllowedClients = std::move(AValue);
    }
    // Connections and bytes since this object was made, counted by the
    // threads that relay them.
    TIdTrafficCounters& Traffic() { return FTraffic; }
    const TIdTrafficCounters& Traffic() const { return FTraffic; }
    // Milliseconds; 0 or less: no bound. Set before activation.
    int HalfClosedIdleTimeout() const { return FHalfClosedIdleTimeout; }
    void SetHalfClosedIdleTimeout(int AValue) { FHalfClosedIdleTimeout = AValue; }

    // Fires on the connection's thread when its outbound connect has failed
    // (validation, name resolution, socket, connect, time-out), after both
    // sockets are closed and before OnDisconnect.
    void SetOnOutboundConnectError(TIdServerThreadExceptionEvent AEvent) {
        FOnOutboundConnectError = std::move(AEvent);
    }
    void SetOnBeforeConnect(TIdServerThreadEvent AEvent) { FOnBeforeConnect = std::move(AEvent); }
    void SetOnOutboundConnect(TIdServerThreadEvent AEvent) { FOnOutboundConnect = std::move(AEvent); }
    void SetOnOutboundData(TIdServerThreadEvent AEvent) { FOnOutboundData = std::move(AEvent); }
    void SetOnOutboundDisconnect(TIdServerThreadEvent AEvent) { FOnOutboundDisconnect = std::move(AEvent); }

protected:
    virtual void NotifyBeforeConnect(TIdMappedPortContext& AContext);
    virtual void NotifyConnect(TIdMappedPortContext& AContext);
    // Whether anything looks at the relayed bytes (an OnExecute or an
    // OnOutboundData handler). The event-driven relay fills NetData and fires
    // the data events only then; a derived mapper that overrides the two
    // notifications below to see the bytes says so here.
    virtual bool ObservesData() const { return HasOnExecute() || static_cast<bool>(FOnOutboundData); }
    virtual void NotifyClientData(TIdMappedPortContext& AContext);
    virtual void NotifyOutboundConnect(TIdMappedPortContext& AContext);
    virtual void NotifyOutboundData(TIdMappedPortContext& AContext);
    // Fires OnOutboundDisconnect, then ends the client's receiving direction.
    virtual void OutboundDisconnected(TIdMappedPortContext& AContext);

    std::unique_ptr<TIdContext> CreateContext() override;
    // Refuses a client the allowed clients leave out; else counts it among
    // the pending connects, or refuses it.
    void ContextCreated(TIdContext& AContext) override;
    void StartConnection(TIdContext& AContext) override;
    bool ExecuteConnection(TIdContext& AContext) override;
    void EndConnection(TIdContext& AContext) override;
    void InterruptConnection(TIdContext& AContext) override;
    void StartServing() override;
    void StopServing() override;

private:
    friend class TIdMappedPortContext;
    friend class TIdEventServing;
    friend class TIdTCPRelay;
    void EndPending(TIdMappedPortContext& AContext);

    TIdMappedTargetCell FTarget;
    std::shared_ptr<const TIdAllowedClients> FAllowedClients;
    int FConnectTimeout = -1;
    int FMaxPendingConnects = 0;
    int FHalfClosedIdleTimeout = DefaultHalfClosedIdleMs;
    std::atomic<int> FPendingConnects{0};
    TIdTrafficCounters FTraffic;
    TIdServerThreadEvent FOnBeforeConnect, FOnOutboundConnect, FOnOutboundData, FOnOutboundDisconnect;
    TIdServerThreadExceptionEvent FOnOutboundConnectError;
    bool FEventDriven = false;
    std::unique_ptr<TIdEventServing> FEventServing; // while active and event-driven
};
