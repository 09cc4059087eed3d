/*
 * Relays each accepted TCP connection to the mapped host. StartConnection makes and connects the
 * outbound side, ExecuteConnection runs one relay pass per call, and EndConnection closes the
 * outbound side even when a handler raises. A pass moves bytes from one side's input buffer
 * through the context's FNetData to the other side. ContextCreated takes a place among the pending
 * connects, and EndPending gives it back once. A stop can come from another thread, so the
 * outbound client is created and destroyed under a lock.
 */
#include "portmap/IdMappedPortTCP.h"

#include "portmap/IdTCPEventServer.h"

#include <algorithm>
#include <chrono>

namespace {

void Fire(const TIdServerThreadEvent& AEvent, TIdContext& AContext) {
    if (AEvent)
        AEvent(AContext);
}

} // namespace

TIdMappedPortContext::TIdMappedPortContext(TIdMappedPortTCP& AServer)
    : FConnectTimeOut(AServer.ConnectTimeout()), FServer(AServer) {}

// Gives the pending place back when ConnectOutbound never did, for example after an
// OnBeforeConnect handler raised. After an earlier EndPending the call changes nothing.
TIdMappedPortContext::~TIdMappedPortContext() {
    FServer.EndPending(*this);
    std::lock_guard lock(FOutboundLock);
    FOutboundClient.reset();
}

void TIdMappedPortContext::ConnectOutbound() {
    bool connecting = false;
    try {
        {
            std::lock_guard lock(FOutboundLock);
            // An InterruptAll that ran earlier found no client to interrupt, so a stop already
            // under way is applied to the new client here, under the same lock.
            FOutboundClient = std::make_unique<TIdTCPClient>();
            if (Stopped())
                FOutboundClient->Interrupt();
        }
        const std::shared_ptr<const TIdMappedTarget> target = FServer.MappedTarget();
        FOutboundClient->SetPort(target->Port);
        FOutboundClient->SetHost(target->Host);
        // The handler runs after host and port are set and before the time-out is read, so it can
        // still change all three for this connection.
        FServer.NotifyConnect(*this);
        FOutboundClient->SetConnectTimeout(FConnectTimeOut);
        // Set only around Connect, so an exception from an OnConnect or OnOutboundConnect handler
        // is not reported as a failed connect.
        connecting = true;
        FOutboundClient->Connect();
        connecting = false;
        FServer.EndPending(*this);
        FServer.NotifyOutboundConnect(*this);
        RelayPass(false);
    } catch (const std::exception& e) {
        FServer.EndPending(*this);
        FServer.DoException(*this, e);
        Connection().Disconnect();
        // A connect ended by deactivation is no failure of the mapped host.
        if (connecting && !Stopped()) {
            // Both sockets are closed first, so a handler that writes a file
            // has a descriptor even when the process ran out of them.
            FOutboundClient->Disconnect();
            try {
                if (FServer.FOnOutboundConnectError)
                    FServer.FOnOutboundConnectError(*this, e);
            } catch (...) {
                // The connect's own failure is what ends the connection.
            }
        }
        throw;
    }
}

void TIdMappedPortContext::RelayPass(bool AWait) {
    TIdTCPConnection& client = Connection();
    TIdTCPClient& outbound = *FOutboundClient;
    // Bytes already in a buffer no longer make their socket readable, so waiting while one holds
    // data could leave that data lying.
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
            // One side has ended: the other may stay idle only so long.
            using Clock = std::chrono::steady_clock;
            // Every waiting pass sets a new deadline, so it bounds silence, not the length of a
            // transfer. With both sides open idleMs is 0 and no deadline applies.
            const int idleMs = count < 2 ? FServer.HalfClosedIdleTimeout() : 0;
            const auto deadline = Clock::now() + std::chrono::milliseconds(idleMs);
            int error = 0;
            int rc = 0;
            while (rc == 0 && !Stopped()) {
                int slice = platform::InterruptibleWaitMs();
                if (idleMs > 0) {
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                            .count();
                    if (left <= 0)
                        throw EIdReadTimeout();
                    // A negative slice sets no limit of its own. With 200 ms left, a slice of 500
                    // and one of -1 both give a wait of 200 ms.
                    slice = slice < 0 ? static_cast<int>(left) : std::min(slice, static_cast<int>(left));
                }
                rc = platform::WaitSockets(sockets, ready, count, false, slice, error);
            }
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

// Bytes are counted before the notification, and Write sends what the handler left: 100 bytes
// received and replaced by 20 count as 100 and go out as 20.
void TIdMappedPortContext::ForwardClientData() {
    FNetData.clear();
    Connection().ExtractToBytes(FNetData);
    FServer.FTraffic.Add(ctBytesIn, FNetData.size());
    FServer.NotifyClientData(*this);
    FOutboundClient->Write(FNetData);
}

void TIdMappedPortContext::ForwardOutboundData() {
    FNetData.clear();
    FOutboundClient->ExtractToBytes(FNetData);
    FServer.FTraffic.Add(ctBytesOut, FNetData.size());
    FServer.NotifyOutboundData(*this);
    Connection().Write(FNetData);
}

void TIdMappedPortContext::InterruptAll() {
    Connection().Interrupt();
    std::lock_guard lock(FOutboundLock);
    if (FOutboundClient)
        FOutboundClient->Interrupt();
}

TIdMappedPortTCP::TIdMappedPortTCP() = default;

// Stops here, while this class's members and overrides still exist; from the base destructor a
// virtual call would no longer reach StopServing below.
TIdMappedPortTCP::~TIdMappedPortTCP() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

void TIdMappedPortTCP::StartServing() {
    if (!FEventDriven) {
        TIdCustomTCPServer::StartServing();
        return;
    }
    auto serving = std::make_unique<TIdEventServing>(*this);
    serving->Start();
    // Stored only once Start has returned, so a Start that raises leaves FEventServing null.
    FEventServing = std::move(serving);
}

// Goes by what was started, not by FEventDriven, so changing the flag in between does not stop the
// wrong kind.
void TIdMappedPortTCP::StopServing() {
    if (!FEventServing) {
        TIdCustomTCPServer::StopServing();
        return;
    }
    FEventServing->Stop();
    FEventServing.reset();
}

std::size_t TIdMappedPortTCP::ConnectionCount() {
    return FEventServing ? FEventServing->ConnectionCount() : TIdCustomTCPServer::ConnectionCount();
}

std::unique_ptr<TIdContext> TIdMappedPortTCP::CreateContext() {
    return std::make_unique<TIdMappedPortContext>(*this);
}

void TIdMappedPortTCP::ContextCreated(TIdContext& AContext) {
    auto& context = static_cast<TIdMappedPortContext&>(AContext);
    if (FAllowedClients && !FAllowedClients->Allows(AContext.Binding().PeerAddress()))
        throw EIdClientNotAllowed(AContext.Binding().PeerIP() + " is not allowed");
    // Accepting threads of several bindings may count at once.
    int pending = FPendingConnects.load();
    // A failed exchange reloads pending, and the limit is tested again. With a limit of 2 and one
    // pending, two threads may both read 1; one makes it 2, the other fails, reads 2 and refuses
    // its client.
    do {
        if (FMaxPendingConnects > 0 && pending >= FMaxPendingConnects)
            throw EIdClientRefused(std::to_string(FMaxPendingConnects) + " outbound connects are pending");
    } while (!FPendingConnects.compare_exchange_weak(pending, pending + 1));
    // Set after the count went up, so a context refused above gives back no place when it is
    // destroyed.
    context.FPending = true;
}

void TIdMappedPortTCP::EndPending(TIdMappedPortContext& AContext) {
    // Only the context's own thread (or the accepting thread before that one
    // starts) gets here, so the flag needs no lock.
    if (AContext.FPending) {
        AContext.FPending = false;
        --FPendingConnects;
    }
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

// The event comes first, so its handler can still write to the client.
void TIdMappedPortTCP::OutboundDisconnected(TIdMappedPortContext& AContext) {
    Fire(FOnOutboundDisconnect, AContext);
    AContext.Connection().ShutdownSend();
}

void TIdMappedPortTCP::StartConnection(TIdContext& AContext) {
    auto& context = static_cast<TIdMappedPortContext&>(AContext);
    FTraffic.Add(ctConnections, 1);
    NotifyBeforeConnect(context);
    context.ConnectOutbound();
}

// Needs the client made by ConnectOutbound. A failure is held back until the end of the mapped
// host's stream has been reported, which FOutboundDisconnected limits to once per connection.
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

// The outbound client is null when the connection failed before ConnectOutbound, hence the tests.
// Both paths close it, so a raising handler does not keep the socket open.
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
