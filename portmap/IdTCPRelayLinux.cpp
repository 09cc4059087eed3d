// How a relay connects and moves bytes on Linux: the loop reports each
// socket's readiness once per change, and the relay reads only what it was
// told is there, connects once, and writes again only when told there is
// room.
#include "portmap/IdTCPRelay.h"

#include "portmap/IdEventLoopResources.h"
#include "portmap/IdIOEngine.h"
#include "portmap/IdSplicePipe.h"

#include <sys/epoll.h>

#include <cerrno>

namespace {

// A relayed block up to this size keeps its memory for the next one; a larger
// one is given back, so an idle connection holds no large block.
constexpr std::size_t KeptBlock = 1024;
// Reads of one direction before the other connections of the loop get their
// turn, so one fast sender cannot hold a loop.
constexpr int ChunksPerTurn = 8;
// Where bytes may go through a pipe, the first read of what was reported
// takes at most this much: a message that fits is copied, and only a stream
// that goes on is spliced.
constexpr std::size_t FirstRead = 512;

constexpr std::uint32_t ReadEvents = EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR;
constexpr std::uint32_t WriteEvents = EPOLLOUT | EPOLLHUP | EPOLLERR;

} // namespace

TIdTCPRelay::TIdTCPRelay(TIdEventServing& AServing, std::size_t ALoop, std::unique_ptr<TIdContext> AContext,
                         TIdAcceptedSocket&& AClient)
    : FServing(AServing), FServer(AServing.FServer), FLoopIndex(ALoop), FLoop(TIdIOEngine::Instance().Loop(ALoop)),
      FContextOwner(std::move(AContext)), FContext(static_cast<TIdMappedPortContext&>(*FContextOwner)),
      FClient(*this), FOutbound(*this) {
    FClient.Connection = &FContext.Connection();
    try {
        Assign(FClient, AClient.native_handle());
    } catch (...) {
        FClient.Connection->Forget(); // AClient closes it
        throw;
    }
    AClient.release();
}

TIdTCPRelay::TSide::TSide(TIdTCPRelay& ARelay) : Relay(ARelay) {}

void TIdTCPRelay::TSide::Ready(std::uint32_t AEvents) {
    Relay.SideReady(*this, AEvents);
}

void TIdTCPRelay::TSide::Sent(int AError) {
    Relay.SideSent(*this, AError);
}

void TIdTCPRelay::TSide::Connected(int AError) {
    Relay.SideConnected(*this, AError);
}

// On the ring the connect goes with the turn's one submission, unless the
// pending limit is in sight, where BeginConnect asks for the answer at once.
void TIdTCPRelay::Assign(TSide& ASide, platform::TSocket AHandle, bool, const platform::TSocketAddress* AConnectTo) {
    const bool ring = AConnectTo != nullptr && FLoop.OnRing() && !NearPendingLimit() &&
                      FLoop.WatchConnecting(AHandle, ASide, *AConnectTo);
    if (!ring)
        FLoop.Watch(AHandle, ASide);
    ASide.ConnectingOnRing = ring;
    ASide.Handle = AHandle;
    ASide.Assigned = true;
    // What was reported of an earlier socket of the side (a failed connect
    // attempt) says nothing of this one.
    ASide.Readable = false;
    ASide.PeerEnded = false;
    ASide.Failed = false;
    ASide.SendingOnRing = false;
}

// Through the loop, which ends the socket's watch first: on the ring a watch
// in flight would keep the socket, and its stream, open.
void TIdTCPRelay::Release(TSide& ASide) {
    ASide.Relay.FLoop.Close(ASide.Handle);
    ASide.Handle = platform::InvalidSocket;
}

void TIdTCPRelay::SideReady(TSide& ASide, std::uint32_t AEvents) {
    // A report may come for a socket closed earlier in the same turn of the
    // loop, or of a connection that has ended.
    if (FState == stEnded || !ASide.Assigned)
        return;
    if (AEvents & ReadEvents)
        ASide.Readable = true;
    if (AEvents & EPOLLRDHUP)
        ASide.PeerEnded = true;
    if (AEvents & EPOLLERR)
        ASide.Failed = true;
    if (FState == stConnecting) {
        // What the client sends meanwhile waits until the relaying starts.
        if (&ASide == &FOutbound && (AEvents & WriteEvents) && !ASide.ConnectingOnRing)
            ConnectEnded(AEvents);
        return;
    }
    if (FState != stRelaying)
        return;
    TDirection& into = &ASide == &FClient ? FDown : FUp;
    TDirection& outOf = &ASide == &FClient ? FUp : FDown;
    if ((AEvents & WriteEvents) && ASide.Writing && !ASide.SendingOnRing)
        Flush(into);
    if (AEvents & ReadEvents)
        Pump(outOf);
}

void TIdTCPRelay::SideSent(TSide& ASide, int AError) {
    if (FState != stRelaying || !ASide.Assigned || !ASide.SendingOnRing)
        return;
    ASide.SendingOnRing = false;
    if (AError != 0) {
        Fail(std::make_exception_ptr(EIdSocketError(AError)));
        return;
    }
    ASide.Writing = false;
    Taken(&ASide == &FClient ? FDown : FUp);
}

void TIdTCPRelay::SideConnected(TSide& ASide, int AError) {
    if (FState != stConnecting || &ASide != &FOutbound || !ASide.Assigned || !ASide.ConnectingOnRing)
        return;
    ASide.ConnectingOnRing = false;
    if (AError == 0)
        Connected();
    else
        AttemptFailed(std::make_exception_ptr(EIdSocketError(AError)));
}

bool TIdTCPRelay::NearPendingLimit() const {
    const int most = FServer.MaxPendingConnects();
    return most > 0 && FServer.PendingConnects() * 2 >= most;
}

// Started once; the loop reports its end by the socket's writability (or its
// failure), which tells the outcome by itself.
bool TIdTCPRelay::BeginConnect(platform::TSocket ASocket, const platform::TSocketAddress& AAddress) {
    if (FOutbound.ConnectingOnRing)
        return false;
    sockaddr_storage address;
    const socklen_t length = platform::ToSystemAddress(AAddress, address);
    const auto* target = reinterpret_cast<const sockaddr*>(&address);
    int result;
    do
        result = ::connect(ASocket, target, length);
    while (result != 0 && errno == EINTR);
    if (result != 0 && errno != EINPROGRESS)
        throw EIdSocketError(errno);
    // Where the pending limit comes into sight, the answer is asked for at
    // once: on this host the system has most likely given it already, and a
    // burst of clients must not be refused for connects that are answered
    // but not yet taken in by their loops.
    if (result != 0 && NearPendingLimit()) {
        do
            result = ::connect(ASocket, target, length);
        while (result != 0 && errno == EINTR);
        if (result != 0 && errno == EISCONN)
            result = 0;
        else if (result != 0 && errno != EALREADY && errno != EINPROGRESS)
            throw EIdSocketError(errno);
    }
    return result == 0;
}

void TIdTCPRelay::ConnectEnded(std::uint32_t AEvents) {
    // Writable and nothing else is a connection made: only a failure needs
    // the system asked for its reason.
    if (!(AEvents & (EPOLLERR | EPOLLHUP))) {
        Connected();
        return;
    }
    int result = platform::ConnectResult(FOutbound.Handle);
    if (result == 0)
        result = ECONNRESET; // ended before it was made, with no reason kept
    AttemptFailed(std::make_exception_ptr(EIdSocketError(result)));
}

void TIdTCPRelay::StartRelaying() {
    FSplice = !FObservesData && RelaySplicing();
    // Whatever either end sent while the connect was under way.
    Pump(FUp);
    Pump(FDown);
}

// The block in AData has gone on (or is on its way): a small buffer is kept
// for the next one, a large one given back.
void TIdTCPRelay::BlockPassed(TIdBytes& AData) {
    AData.clear();
    if (AData.capacity() > KeptBlock)
        ReleaseMemory(AData);
    Passed();
}

// Hands one block read from ADir's sender on: to a data handler first when
// there is one, then to the receiver's socket. False when the direction must
// stop here: the connection failed, or the receiver is slow and takes the
// rest later.
bool TIdTCPRelay::Forward(TDirection& ADir, const std::uint8_t* ABlock, std::size_t ASize, bool AEndFollows,
                          bool AAll) {
    Count(ADir, ASize);
    TIdBytes& data = FContext.NetData();
    if (FObservesData) {
        data.assign(ABlock, ABlock + ASize);
        if (!NotifyData(ADir))
            return false;
        ABlock = data.data(); // a handler may have replaced the block
        ASize = data.size();
    }
    const platform::TSocket to = ADir.To.Handle;
    // A whole message (a request, its answer) goes in the turn's one
    // submission with everything else the turn queued, instead of a system
    // call of its own. A stream that goes on is written at once: it is read
    // again only when its block has gone, and waiting a turn for every block
    // would slow it.
    if (AAll && ASize > 0 && FLoop.OnRing()) {
        TSide& receiver = ADir.To;
        receiver.Pending.assign(ABlock, ABlock + ASize);
        if (FLoop.Send(to, receiver.Pending, AEndFollows)) {
            BlockPassed(data);
            receiver.Writing = true;
            receiver.SendingOnRing = true;
            return false;
        }
        receiver.Pending.clear(); // the ring took none: written at once below
    }
    // The last block of a stream is held back for the end that follows it at
    // once (the shutdown, or the close when both ends are done): the two leave
    // in one segment instead of two, and the receiver acknowledges once.
    std::size_t sent = 0;
    while (sent < ASize) {
        int error = 0;
        const long n = platform::Send(to, ABlock + sent, ASize - sent, error, AEndFollows);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && !platform::IsWouldBlock(error)) {
            Fail(std::make_exception_ptr(EIdSocketError(error)));
            return false;
        }
        // The receiver is slow: keep the rest and stop reading this
        // direction until it has taken it.
        ADir.To.Pending.assign(ABlock + sent, ABlock + ASize);
        ReleaseMemory(data);
        Passed();
        ADir.To.Writing = true;
        return false;
    }
    BlockPassed(data);
    return true;
}

// Moves bytes along ADir until its sender has nothing more, its receiver
// cannot take more, or the direction's turn is over.
void TIdTCPRelay::Pump(TDirection& ADir) {
    TSide& from = ADir.From;
    if (FState != stRelaying || ADir.To.Writing || !from.Readable || from.Connection->ClosedByPeer())
        return;
    // Large reads land in the loop's own buffer: only a slow receiver makes
    // a connection keep any of it.
    std::uint8_t* const buffer = LoopReadBuffer();
    for (int turn = 0; turn < ChunksPerTurn; ++turn) {
        const std::size_t wanted = FSplice ? FirstRead : LoopReadChunk;
        int error = 0;
        const long received = platform::Receive(from.Handle, buffer, wanted, error);
        if (received < 0) {
            if (!platform::IsWouldBlock(error)) {
                Fail(std::make_exception_ptr(EIdSocketError(error)));
                return;
            }
            // Idle: the connection keeps no buffer while it waits.
            from.Readable = false;
            ReleaseMemory(FContext.NetData());
            return;
        }
        FLastActivity = TClock::now();
        if (received == 0) {
            EndOfStream(ADir);
            return;
        }
        // Less than asked for is all there was: the loop reports what comes
        // later. Behind it waits the peer's end when that was reported; a
        // failure reported is read, not taken for an end.
        const bool emptied = static_cast<std::size_t>(received) < wanted;
        const bool ended = emptied && from.PeerEnded && !from.Failed;
        if (emptied && !ended)
            from.Readable = false;
        if (!Forward(ADir, buffer, static_cast<std::size_t>(received), ended, emptied)) {
            // A block on its way through the ring: the end read behind it is
            // taken now, and passed on once the block has gone.
            if (ended && FState == stRelaying && ADir.To.SendingOnRing)
                EndOfStream(ADir);
            return;
        }
        if (ended) {
            EndOfStream(ADir);
            return;
        }
        if (emptied)
            return;
        if (FSplice) {
            Splice(ADir);
            return;
        }
    }
    PumpLater(ADir);
}

// The receiver reported room: what it holds for it goes on, then the
// direction.
void TIdTCPRelay::Flush(TDirection& ADir) {
    TSide& to = ADir.To;
    if (to.Pipe) {
        to.Writing = false;
        std::unique_ptr<TIdRelayPipe> pipe = std::move(to.Pipe);
        if (!DrainPipe(ADir, pipe))
            return;
        TIdPipeStock::OfThisLoop().Give(std::move(pipe));
        Taken(ADir);
        return;
    }
    std::size_t sent = 0;
    while (sent < to.Pending.size()) {
        int error = 0;
        const long n = platform::Send(to.Handle, to.Pending.data() + sent, to.Pending.size() - sent, error);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && !platform::IsWouldBlock(error)) {
            Fail(std::make_exception_ptr(EIdSocketError(error)));
            return;
        }
        to.Pending.erase(to.Pending.begin(), to.Pending.begin() + static_cast<std::ptrdiff_t>(sent));
        return; // the rest when it reports room again
    }
    to.Writing = false;
    ReleaseMemory(to.Pending);
    Taken(ADir);
}
