#include "portmap/IdTCPRelay.h"

#include "portmap/IdConnectionMemory.h"
#include "portmap/IdEventLoopResources.h"
#include "portmap/IdIOEngine.h"

#include <utility>

#include "portmap/IdSplicePipe.h" // the pipe a side may hold is released with it

TIdTCPRelay::~TIdTCPRelay() = default;

// Out of line, where a pipe is a complete type.
TIdTCPRelay::TSide::~TSide() = default;

static_assert(TIdTrafficCounters::LoopSlots >= TIdIOEngine::MaxLoops, "a loop without a counter slot");

void TIdTCPRelay::Start() {
    FSweep = &TIdDeadlineSweep::OfThisLoop(FLoop);
    FServer.Traffic().AddOwn(FLoopIndex, ctConnections, 1);
    TIdBurstMemory::Started();
    try {
        FServer.NotifyBeforeConnect(FContext);
        std::lock_guard lock(FContext.FOutboundLock);
        FContext.FOutboundClient = std::make_unique<TIdTCPClient>();
        FContext.FOutboundClient->SetOwnerOnly();
    } catch (...) {
        Finish(std::current_exception());
        return;
    }
    TIdTCPClient& outbound = *FContext.FOutboundClient;
    FOutbound.Connection = &outbound;
    std::shared_ptr<const TIdMappedTarget> target;
    try {
        target = FServer.MappedTarget();
        outbound.SetPort(target->Port);
        outbound.SetHost(target->Host);
        FServer.NotifyConnect(FContext);
        outbound.SetConnectTimeout(FContext.ConnectTimeOut());
    } catch (...) {
        ConnectFailed(std::current_exception(), false);
        return;
    }
    FState = stConnecting;
    try {
        if (outbound.Host().empty())
            throw EIdHostRequired();
        if (outbound.Port() == 0)
            throw EIdPortRequired();
        if (outbound.ConnectTimeout() > 0) {
            FConnectDeadline = TClock::now() + std::chrono::milliseconds(outbound.ConnectTimeout());
            Watch();
        }
        Resolve(outbound.Host(), *target);
    } catch (...) {
        ConnectFailed(std::current_exception(), true);
    }
}

void TIdTCPRelay::Stop() {
    if (FState == stEnded)
        return;
    FContext.FStopped = true;
    FinishGracefully();
}

void TIdTCPRelay::ConnectTo(TIdAddresses AAddresses) {
    FAttempts.Start(std::move(AAddresses), FContext.OutboundClient()->Port());
    TryNextAddress();
}

void TIdTCPRelay::ConnectTo(const platform::TSocketAddress& AAddress) {
    FAttempts.Start(AAddress, FContext.OutboundClient()->Port());
    TryNextAddress();
}

// Addresses whose socket cannot even be opened or whose connect fails at
// once are passed over here; the first connect under way is left to its end.
void TIdTCPRelay::TryNextAddress() {
    platform::TSocketAddress address;
    while (FAttempts.Next(address)) {
        // Each address has the whole connect bound.
        if (FContext.OutboundClient()->ConnectTimeout() > 0) {
            FConnectDeadline = TClock::now() + std::chrono::milliseconds(FContext.OutboundClient()->ConnectTimeout());
            Watch();
        }
        bool made = false;
        try {
            made = ConnectOne(address);
        } catch (...) {
            FAttempts.Failed(std::current_exception());
            CloseSide(FOutbound, false);
            continue;
        }
        if (made)
            Connected();
        return;
    }
    ConnectFailed(FAttempts.LastFailure(), true);
}

bool TIdTCPRelay::ConnectOne(const platform::TSocketAddress& AAddress) {
    const platform::TSocket socket = OpenSocketFor(AAddress);
    FOutbound.Connection->Adopt(socket);
    try {
        Assign(FOutbound, socket, AAddress.IPv6, &AAddress);
    } catch (...) {
        FOutbound.Connection->Forget();
        platform::CloseSocket(socket);
        throw;
    }
    return BeginConnect(socket, AAddress);
}

// The next address is tried on a later turn of the loop: a report of the
// closed socket may still be on its way in this one (Linux hands the loop
// everything of a wait at once), and must not be taken for the next
// socket's. Completions of the failed attempt know themselves by its number.
void TIdTCPRelay::AttemptFailed(std::exception_ptr AFailure) {
    if (FState != stConnecting)
        return;
    FAttempts.Failed(AFailure);
    if (!FAttempts.More()) {
        ConnectFailed(AFailure, true);
        return;
    }
    CloseSide(FOutbound, false);
    FConnectDeadline = TClock::time_point::max(); // none while no attempt is under way
    FLoop.Post([self = shared_from_this(), attempt = FAttempts.Attempt()] {
        if (self->FState == stConnecting && attempt == self->FAttempts.Attempt())
            self->TryNextAddress();
    });
}

void TIdTCPRelay::Connected() {
    Unwatch();
    EndPending();
    try {
        FServer.NotifyOutboundConnect(FContext);
    } catch (...) {
        ConnectFailed(std::current_exception(), false);
        return;
    }
    FState = stRelaying;
    StartRelaying();
}

// As a connection thread's failed connect: the failure is reported, the
// client closed, a failure of the mapped host reported as such (not one that
// deactivation caused), and then the connection ends with that failure.
void TIdTCPRelay::ConnectFailed(std::exception_ptr AFailure, bool AConnecting) {
    if (FState == stEnded)
        return;
    FState = stStarting; // no connect completion may act any more
    Unwatch();
    EndPending();
    try {
        std::rethrow_exception(AFailure);
    } catch (const std::exception& e) {
        try {
            FServer.DoException(FContext, e);
        } catch (...) {
            // As on a connection thread: a failing exception handler is not
            // reported again, and the connection ends as it would have.
        }
        CloseSide(FClient, true);
        if (AConnecting && !FContext.Stopped()) {
            // Both sockets are closed first, so a handler that writes a file
            // has a descriptor even when the process ran out of them.
            CloseSide(FOutbound, true);
            try {
                if (FServer.FOnOutboundConnectError)
                    FServer.FOnOutboundConnectError(FContext, e);
            } catch (...) {
                // The connection ends with the connect's failure, whatever
                // the handler of that failure did.
            }
        }
    } catch (...) {
        // A failure that is no std::exception has no message to report: the
        // connection only ends, in Finish.
    }
    Finish(AFailure);
}

// A block has gone on. From the third on the connection is a conversation,
// and its loop looks for the answer before it sleeps: a short connection's
// request and answer are two.
void TIdTCPRelay::Passed() {
    constexpr unsigned Conversation = 3;
    if (FBlocksPassed >= Conversation || ++FBlocksPassed >= Conversation)
        TIdEventLoop::LookAfterThisWork();
}

// ADir's sender has ended its stream: the direction reads no more, and the
// end is passed on once everything before it has been.
void TIdTCPRelay::EndOfStream(TDirection& ADir) {
    ReleaseMemory(FContext.NetData());
    ADir.From.Connection->MarkClosedByPeer();
    Progress();
}

// Shows the block in NetData to the direction's data handler. False when the
// connection has ended (a handler failed).
bool TIdTCPRelay::NotifyData(TDirection& ADir) {
    try {
        if (ADir.FromClient)
            FServer.NotifyClientData(FContext);
        else
            FServer.NotifyOutboundData(FContext);
    } catch (...) {
        Fail(std::current_exception());
        return false;
    }
    return FState == stRelaying;
}

// Gives the loop's other work a turn before ADir goes on.
void TIdTCPRelay::PumpLater(TDirection& ADir) {
    FLoop.Post([self = shared_from_this(), &ADir] { self->Pump(ADir); });
}

// A slow receiver has taken everything it held: the direction goes on, and
// an end of stream that waited for those bytes is passed on.
void TIdTCPRelay::Taken(TDirection& ADir) {
    FLastActivity = TClock::now();
    Pump(ADir);
    if (FState == stRelaying && ADir.From.Connection->ClosedByPeer())
        Progress();
}

// An end of stream is passed on once everything before it has been
// forwarded; the connection ends when both directions have ended.
void TIdTCPRelay::Progress() {
    if (FState != stRelaying)
        return;
    TIdTCPConnection& client = *FClient.Connection;
    TIdTCPConnection& outbound = *FOutbound.Connection;
    const bool clientEnded = client.ClosedByPeer() && !FOutbound.Writing;
    const bool outboundEnded = outbound.ClosedByPeer() && !FClient.Writing;
    // When both have ended the close passes the end on by itself.
    if (clientEnded && !outboundEnded)
        outbound.ShutdownSend();
    if (outboundEnded && !FOutboundDisconnected) {
        FOutboundDisconnected = true;
        try {
            FServer.OutboundDisconnected(FContext);
        } catch (...) {
            Fail(std::current_exception());
            return;
        }
    }
    if (clientEnded && outboundEnded) {
        FinishGracefully();
        return;
    }
    if ((client.ClosedByPeer() || outbound.ClosedByPeer()) && FServer.HalfClosedIdleTimeout() > 0)
        Watch();
}

void TIdTCPRelay::Watch() {
    if (!FWatched) {
        FSweep->Watch(FSweepEntry, this);
        FWatched = true;
    }
}

void TIdTCPRelay::Unwatch() {
    if (FWatched) {
        FSweep->Unwatch(FSweepEntry);
        FWatched = false;
    }
}

void TIdTCPRelay::CheckDeadline(TClock::time_point ANow) {
    if (FState == stConnecting) {
        if (ANow >= FConnectDeadline)
            AttemptFailed(std::make_exception_ptr(EIdConnectTimeout()));
        return;
    }
    if (FState != stRelaying)
        return;
    // A direction still handing bytes to a slow receiver is not idle.
    if (FClient.Writing || FOutbound.Writing)
        FLastActivity = ANow;
    if (ANow - FLastActivity >= std::chrono::milliseconds(FServer.HalfClosedIdleTimeout()))
        Fail(std::make_exception_ptr(EIdReadTimeout()));
}

// As a connection thread's end: OnDisconnect, the outbound connection's
// orderly close, the failure that ended the connection, and the client's
// close with the context.
void TIdTCPRelay::Finish(std::exception_ptr AFailure) {
    if (!AFailure) {
        End(nullptr);
        return;
    }
    try {
        std::rethrow_exception(AFailure);
    } catch (const std::exception& e) {
        End(&e);
    } catch (...) {
        End(nullptr);
    }
}

void TIdTCPRelay::FinishGracefully() {
    static const EIdConnClosedGracefully closed;
    End(&closed);
}

void TIdTCPRelay::End(const std::exception* AFailure) {
    if (FState == stEnded)
        return;
    FState = stEnded;
    FEnded.store(true, std::memory_order_relaxed);
    Unwatch();
    EndPending();
    std::exception_ptr thrown;
    try {
        FServer.DoDisconnect(FContext);
    } catch (...) {
        thrown = std::current_exception();
    }
    CloseSide(FOutbound, true);
    try {
        if (AFailure) {
            FServer.DoException(FContext, *AFailure);
        } else if (thrown) {
            try {
                std::rethrow_exception(thrown);
            } catch (const std::exception& e) {
                FServer.DoException(FContext, e);
            }
        }
    } catch (...) {
        // As on a connection thread: the end is reported once, and a failing
        // exception handler (or a disconnect handler's failure that has no
        // message) must not keep the client from being closed.
    }
    CloseSide(FClient, false);
    FContextOwner.reset();
    FServing.Ended(*this);
    TIdBurstMemory::Ended();
}

void TIdTCPRelay::CloseSide(TSide& ASide, bool AOrderly) {
    if (!ASide.Connection)
        return;
    if (!ASide.Assigned) {
        if (AOrderly)
            ASide.Connection->Disconnect();
        return;
    }
    // A socket whose peer has ended holds nothing unread, so its close is an
    // orderly end of stream by itself.
    if (AOrderly && ASide.Connection->Socket() != platform::InvalidSocket && !ASide.Connection->ClosedByPeer())
        ASide.Connection->ShutdownSend();
    ASide.Connection->Forget();
    ASide.Assigned = false;
    Release(ASide);
}
