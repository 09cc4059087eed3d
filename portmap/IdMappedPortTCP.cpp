#include "portmap/IdMappedPortTCP.h"

namespace {

void Fire(const TIdServerThreadEvent& AEvent, TIdContext& AContext) {
    if (AEvent)
        AEvent(AContext);
}

} // namespace

TIdMappedPortContext::TIdMappedPortContext(TIdMappedPortTCP& AServer) : FServer(AServer) {}

TIdMappedPortContext::~TIdMappedPortContext() {
    std::lock_guard lock(FOutboundLock);
    FOutboundClient.reset();
}

void TIdMappedPortContext::ConnectOutbound() {
    try {
        {
            std::lock_guard lock(FOutboundLock);
            FOutboundClient = std::make_unique<TIdTCPClient>();
            if (Stopped())
                FOutboundClient->Interrupt();
        }
        FOutboundClient->SetPort(FServer.MappedPort());
        FOutboundClient->SetHost(FServer.MappedHost());
        FServer.NotifyConnect(*this);
        FOutboundClient->SetConnectTimeout(FConnectTimeOut);
        FOutboundClient->Connect();
        FServer.NotifyOutboundConnect(*this);
        RelayPass(false);
    } catch (const std::exception& e) {
        FServer.DoException(*this, e);
        Connection().Disconnect();
        throw;
    }
}

void TIdMappedPortContext::RelayPass(bool AWait) {
    TIdTCPConnection& client = Connection();
    TIdTCPClient& outbound = *FOutboundClient;
    if (AWait && client.InputBufferIsEmpty() && outbound.InputBufferIsEmpty()) {
        // Wait only on directions that are still open: a socket at end of
        // stream would be readable for ever.
        TIdTCPConnection* members[2];
        platform::TSocket sockets[2];
        bool ready[2] = {false, false};
        int count = 0;
        for (TIdTCPConnection* connection : {&client, static_cast<TIdTCPConnection*>(&outbound)}) {
            if (connection->Connected()) {
                members[count] = connection;
                sockets[count++] = connection->Socket();
            }
        }
        if (count > 0) {
            int error = 0;
            int rc = 0;
            while (rc == 0 && !Stopped())
                rc = platform::WaitSockets(sockets, ready, count, false, platform::InterruptibleWaitMs(),
                                           error);
            if (rc < 0)
                throw EIdSocketError(error);
            for (int i = 0; i < count; ++i)
                if (ready[i])
                    members[i]->CheckForDataOnSource();
        }
    }
    if (!client.InputBufferIsEmpty())
        ForwardClientData();
    if (!outbound.InputBufferIsEmpty())
        ForwardOutboundData();
    if (Stopped())
        throw EIdConnClosedGracefully();
    // Pass an end of stream on once everything before it has been forwarded.
    if (!client.Connected())
        outbound.ShutdownSend();
    if (!client.Connected() && !outbound.Connected())
        throw EIdConnClosedGracefully();
}

void TIdMappedPortContext::ForwardClientData() {
    FNetData.clear();
    Connection().ExtractToBytes(FNetData);
    FServer.NotifyClientData(*this);
    FOutboundClient->Write(FNetData);
}

void TIdMappedPortContext::ForwardOutboundData() {
    FNetData.clear();
    FOutboundClient->ExtractToBytes(FNetData);
    FServer.NotifyOutboundData(*this);
    Connection().Write(FNetData);
}

void TIdMappedPortContext::InterruptAll() {
    Connection().Interrupt();
    std::lock_guard lock(FOutboundLock);
    if (FOutboundClient)
        FOutboundClient->Interrupt();
}

TIdMappedPortTCP::~TIdMappedPortTCP() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

std::unique_ptr<TIdContext> TIdMappedPortTCP::CreateContext() {
    return std::make_unique<TIdMappedPortContext>(*this);
}

void TIdMappedPortTCP::NotifyBeforeConnect(TIdMappedPortContext& AContext) {
    Fire(FOnBeforeConnect, AContext);
}
void TIdMappedPortTCP::NotifyConnect(TIdMappedPortContext& AContext) {
    DoConnect(AContext);
}
void TIdMappedPortTCP::NotifyClientData(TIdMappedPortContext& AContext) {
    DoExecute(AContext);
}
void TIdMappedPortTCP::NotifyOutboundConnect(TIdMappedPortContext& AContext) {
    Fire(FOnOutboundConnect, AContext);
}
void TIdMappedPortTCP::NotifyOutboundData(TIdMappedPortContext& AContext) {
    Fire(FOnOutboundData, AContext);
}

void TIdMappedPortTCP::OutboundDisconnected(TIdMappedPortContext& AContext) {
    Fire(FOnOutboundDisconnect, AContext);
    AContext.Connection().ShutdownSend();
}

void TIdMappedPortTCP::StartConnection(TIdContext& AContext) {
    auto& context = static_cast<TIdMappedPortContext&>(AContext);
    NotifyBeforeConnect(context);
    context.ConnectOutbound();
}

bool TIdMappedPortTCP::ExecuteConnection(TIdContext& AContext) {
    auto& context = static_cast<TIdMappedPortContext&>(AContext);
    std::exception_ptr failure;
    try {
        context.RelayPass(true);
    } catch (...) {
        failure = std::current_exception();
    }
    TIdTCPClient& outbound = *context.OutboundClient();
    if (!outbound.Connected() && !context.FOutboundDisconnected) {
        context.FOutboundDisconnected = true;
        OutboundDisconnected(context);
    }
    if (failure)
        std::rethrow_exception(failure);
    return context.Connection().Connected() || outbound.Connected();
}

void TIdMappedPortTCP::EndConnection(TIdContext& AContext) {
    auto& context = static_cast<TIdMappedPortContext&>(AContext);
    try {
        DoDisconnect(context);
    } catch (...) {
        if (TIdTCPClient* outbound = context.OutboundClient())
            outbound->Disconnect();
        throw;
    }
    if (TIdTCPClient* outbound = context.OutboundClient())
        outbound->Disconnect();
}

void TIdMappedPortTCP::InterruptConnection(TIdContext& AContext) {
    static_cast<TIdMappedPortContext&>(AContext).InterruptAll();
}
