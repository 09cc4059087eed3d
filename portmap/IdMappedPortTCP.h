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
// that half-closes still receives the whole answer.

#include "portmap/IdCustomTCPServer.h"

#include <mutex>

class TIdMappedPortTCP;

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

    // One pass of the relay; AWait allows it to wait for data.
    virtual void RelayPass(bool AWait);
    virtual void ForwardClientData();
    virtual void ForwardOutboundData();
    virtual void ConnectOutbound();

private:
    friend class TIdMappedPortTCP;
    void InterruptAll();

    std::mutex FOutboundLock; // guards FOutboundClient against deactivation
    std::unique_ptr<TIdTCPClient> FOutboundClient;
    int FConnectTimeOut = -1;
    TIdBytes FNetData;
    TIdMappedPortTCP& FServer;
    bool FOutboundDisconnected = false;
};

class TIdMappedPortTCP : public TIdCustomTCPServer {
public:
    TIdMappedPortTCP() = default;
    ~TIdMappedPortTCP() override;

    const std::string& MappedHost() const { return FMappedHost; }
    void SetMappedHost(const std::string& AValue) { FMappedHost = AValue; }
    std::uint16_t MappedPort() const { return FMappedPort; }
    void SetMappedPort(std::uint16_t AValue) { FMappedPort = AValue; }

    void SetOnBeforeConnect(TIdServerThreadEvent AEvent) { FOnBeforeConnect = std::move(AEvent); }
    void SetOnOutboundConnect(TIdServerThreadEvent AEvent) { FOnOutboundConnect = std::move(AEvent); }
    void SetOnOutboundData(TIdServerThreadEvent AEvent) { FOnOutboundData = std::move(AEvent); }
    void SetOnOutboundDisconnect(TIdServerThreadEvent AEvent) { FOnOutboundDisconnect = std::move(AEvent); }

protected:
    virtual void NotifyBeforeConnect(TIdMappedPortContext& AContext);
    virtual void NotifyConnect(TIdMappedPortContext& AContext);
    virtual void NotifyClientData(TIdMappedPortContext& AContext);
    virtual void NotifyOutboundConnect(TIdMappedPortContext& AContext);
    virtual void NotifyOutboundData(TIdMappedPortContext& AContext);
    // Fires OnOutboundDisconnect, then ends the client's receiving direction.
    virtual void OutboundDisconnected(TIdMappedPortContext& AContext);

    std::unique_ptr<TIdContext> CreateContext() override;
    void StartConnection(TIdContext& AContext) override;
    bool ExecuteConnection(TIdContext& AContext) override;
    void EndConnection(TIdContext& AContext) override;
    void InterruptConnection(TIdContext& AContext) override;

private:
    friend class TIdMappedPortContext;
    std::string FMappedHost;
    std::uint16_t FMappedPort = 0;
    TIdServerThreadEvent FOnBeforeConnect, FOnOutboundConnect, FOnOutboundData, FOnOutboundDisconnect;
};
