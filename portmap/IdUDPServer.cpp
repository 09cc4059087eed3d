#include "portmap/IdUDPServer.h"

#include "platform/MainThread.h"
#include "portmap/IdResolver.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

// The poller's key for the binding's own socket; the keys of exchanges and
// sessions are never this small (TIdUDPSlots::Place).
constexpr std::uint64_t BindingKey = 1;

// The shorter of two waits in milliseconds, -1 standing for none.
int ShorterWait(int A, int B) {
    if (A < 0)
        return B;
    if (B < 0)
        return A;
    return A < B ? A : B;
}

// The active servers with the concurrent handling, which share the process's
// descriptors.
std::mutex SharingLock;
std::vector<TIdUDPServer*>& SharingServers() {
    static std::vector<TIdUDPServer*> servers;
    return servers;
}

} // namespace

int TIdUDPServer::DescriptorShare(long ALimit, std::size_t AServers) {
    if (ALimit <= 0 || AServers == 0)
        return 0;
    const long reserve = std::max(DescriptorReserveMin, ALimit / 4);
    return static_cast<int>(std::max(1L, (ALimit - reserve) / static_cast<long>(AServers)));
}

void TIdUDPServer::ShareDescriptors(bool AJoin) {
    std::lock_guard lock(SharingLock);
    auto& servers = SharingServers();
    if (AJoin)
        servers.push_back(this);
    else
        servers.erase(std::remove(servers.begin(), servers.end(), this), servers.end());
    const int share = DescriptorShare(platform::DescriptorLimit(), servers.size());
    for (TIdUDPServer* server : servers)
        server->FExchangeLimit.SetShare(share > 0 ? share : 0x7FFFFFFF);
}

TIdUDPListenerThread::TIdUDPListenerThread(TIdUDPServer& AServer, TIdSocketHandle& ABinding)
    : FServer(AServer), FBinding(ABinding),
      FExchanges(FPoller, AServer.FExchangeLimit,
                 [this](int AError) { ReportFailure(EIdException(FServer.ForwardFailureText(AError))); }),
      FSessions(FPoller, AServer.FExchangeLimit,
                [this](int AError) { ReportFailure(EIdException(FServer.ForwardFailureText(AError))); }) {}

TIdUDPListenerThread::~TIdUDPListenerThread() {
    RequestStop();
    FThread.Join();
}

void TIdUDPListenerThread::Start() {
    if (const int error = FPoller.Open())
        throw EIdSocketError(error);
    if (const int error = FPoller.Add(FBinding.Handle(), BindingKey))
        throw EIdSocketError(error);
    if (!FThread.Start([this] { Run(); }, ListenerStackSize))
        throw EIdSocketError(platform::LastSocketError(), "Could not start the receiving thread");
}

void TIdUDPListenerThread::RequestStop() {
    FStopRequested = true;
    FPoller.Wake();
}

void TIdUDPListenerThread::Run() {
    const auto bufferSize = static_cast<std::size_t>(FServer.FBufferSize > 0 ? FServer.FBufferSize : 1);
    FBuffers.assign(FServer.FThreadedEvent ? ReceiveBatch : 1, TIdBytes(bufferSize));
    FBatch.resize(FBuffers.size());
    for (std::size_t i = 0; i < FBuffers.size(); ++i) {
        FBatch[i].Buffer = FBuffers[i].data();
        FBatch[i].Size = bufferSize;
    }
    std::vector<std::uint64_t> ready;
    // Only the concurrent handling waits for answers on this thread, so only
    // it gains from looking again before sleeping.
    const bool busyPoll = FServer.FThreadedEvent;
    const bool sessions = FServer.FSessionMode;
    RefillStock();
    FCountsOverflow = platform::ReceiveBufferDrops(FBinding.Handle(), FOverflows);
    FNextOverflowCheck = TIdClock::now() + std::chrono::milliseconds(OverflowCheckMs);
    TIdClock::time_point pollUntil;
    while (!FStopRequested) {
        const auto now = TIdClock::now();
        CheckOverflow(now);
        int wait = ShorterWait(AcceptWaitMs, sessions ? FSessions.Expire(now) : FExchanges.Expire(now));
        wait = ShorterWait(wait, FServer.FExchangeLimit.Report(now));
        const std::size_t awaited = sessions ? FSessions.Awaiting() : FExchanges.Count();
        const bool polling = busyPoll && now < pollUntil && awaited <= BusyPollMaxInFlight;
        if (const int error = FPoller.Wait(polling ? 0 : wait, ready)) {
            ReportFailure(EIdSocketError(error));
            // Such a failure does not go away by itself: do not spin on it.
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        if (ready.empty())
            continue;
        // Answers first, relayed together, before new requests are taken.
        bool datagrams = false;
        for (const std::uint64_t key : ready) {
            if (key == BindingKey)
                datagrams = true;
            else if (FStopRequested)
                continue;
            else if (sessions)
                FSessions.Readable(key);
            else
                FExchanges.Readable(key);
        }
        if (sessions)
            FSessions.Flush();
        else
            FExchanges.Flush();
        if (datagrams && !FStopRequested)
            ReceiveDatagrams();
        if (busyPoll)
            pollUntil = TIdClock::now() + std::chrono::microseconds(BusyPollMicroseconds);
    }
    // A stop ends every exchange still waiting for its answer.
    FExchanges.EndAll();
    // And every session, at once.
    FSessions.EndAll();
    CloseStock();
    FFinished = true;
}

void TIdUDPListenerThread::ReceiveDatagrams() {
    const int batch = static_cast<int>(FBatch.size());
    for (int taken = 0; taken < ReceiveBurst && !FStopRequested;) {
        int error = 0;
        const int n = platform::ReceiveManyFrom(FBinding.Handle(), FBatch.data(), batch, error);
        if (n < 0) {
            if (!platform::IsWouldBlock(error))
                ReportFailure(EIdSocketError(error));
            break;
        }
        for (int i = 0; i < n && !FStopRequested; ++i)
            HandleDatagram(FBatch[static_cast<std::size_t>(i)]);
        taken += n;
        // Fewer than asked for: none was left, and asking again only to hear
        // so would cost a call per wake-up.
        if (batch > 1 && n < batch)
            break;
    }
    RefillStock();
}

platform::TSocket TIdUDPListenerThread::TakeFreshSocket(bool AIPv6) {
    if (AIPv6 != FStockIPv6) {
        // A mapped host of the other family: the stock turns to it.
        CloseStock();
        FStockIPv6 = AIPv6;
        return platform::InvalidSocket;
    }
    if (FStock.empty())
        return platform::InvalidSocket;
    const platform::TSocket socket = FStock.back();
    FStock.pop_back();
    return socket;
}

void TIdUDPListenerThread::RefillStock() {
    if (!FServer.FThreadedEvent)
        return;
    while (FStock.size() < FreshSocketStock) {
        int error = 0;
        const platform::TSocket socket = platform::OpenSocket(true, error, FStockIPv6);
        if (socket == platform::InvalidSocket)
            return; // the exchanges open their own, or drop for want of one
        FStock.push_back(socket);
    }
}

void TIdUDPListenerThread::CloseStock() {
    for (const platform::TSocket socket : FStock)
        platform::CloseSocket(socket);
    FStock.clear();
}

void TIdUDPListenerThread::CheckOverflow(TIdClock::time_point ANow) {
    if (!FCountsOverflow || ANow < FNextOverflowCheck)
        return;
    FNextOverflowCheck = ANow + std::chrono::milliseconds(OverflowCheckMs);
    std::uint64_t drops = 0;
    if (!platform::ReceiveBufferDrops(FBinding.Handle(), drops) || drops == FOverflows)
        return;
    const std::uint64_t lost = drops - FOverflows;
    FOverflows = drops;
    ReportFailure(EIdException(std::to_string(lost) + " datagram(s) lost on " +
                               AddressAndPort(FBinding.IP(), FBinding.Port()) + ": its receive buffer was full"));
}

void TIdUDPListenerThread::ReportFailure(const std::exception& AFailure) {
    const std::string message = AFailure.what();
    const std::string kind = typeid(AFailure).name();
    try {
        if (FServer.FOnUDPException)
            FServer.Dispatch([&] { FServer.FOnUDPException(*this, FBinding, message, kind); });
    } catch (...) {
    }
}

void TIdUDPListenerThread::HandleDatagram(const platform::TDatagram& ADatagram) {
    try {
        if (ADatagram.Length > ADatagram.Size) {
            // Dropped whole rather than cut. Windows does not tell the true length.
            throw EIdException("Datagram of more than " + std::to_string(ADatagram.Size) + " bytes from " +
                               AddressAndPort(platform::FormatAddress(ADatagram.Peer), ADatagram.Peer.Port) +
                               " dropped whole");
        }
        const auto* bytes = static_cast<const std::uint8_t*>(ADatagram.Buffer);
        // Into the thread's own buffer, which keeps its room from datagram
        // to datagram.
        FData.assign(bytes, bytes + ADatagram.Length);
        FBinding.SetPeerAddress(ADatagram.Peer);
        FServer.Dispatch([this] { FServer.DatagramRead(*this, FData, FBinding); });
    } catch (const std::exception& e) {
        ReportFailure(e);
    } catch (...) {
    }
}

TIdUDPServer::TIdUDPServer() {
    platform::SocketsStartup();
}

TIdUDPServer::~TIdUDPServer() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

bool TIdUDPServer::Active() const {
    return FActive && FBindings.Count() > 0 && FBindings[0].HandleAllocated();
}

void TIdUDPServer::SetActive(bool AValue) {
    if (AValue == FActive)
        return;
    if (AValue)
        Activate();
    else
        Deactivate();
}

void TIdUDPServer::Dispatch(const std::function<void()>& AMethod) {
    if (FThreadedEvent)
        AMethod();
    else
        platform::Synchronize(AMethod);
}

void TIdUDPServer::Activate() {
    // Exchanges handled on the receiving threads each hold a socket while
    // they wait; the system's default allowance is far below their bound.
    if (FThreadedEvent)
        platform::RaiseDescriptorLimit();
    if (FBindings.Count() == 0)
        FBindings.Add().SetIP("0.0.0.0");
    try {
        for (std::size_t i = 0; i < FBindings.Count(); ++i) {
            TIdSocketHandle& binding = FBindings[i];
            if (FReuseSocket != rsOSDependent)
                binding.SetReuseSocket(FReuseSocket);
            binding.AllocateAndBind(true);
            platform::IgnoreUdpPortUnreachable(binding.Handle());
            platform::SetReceiveBufferSize(binding.Handle(), BindingReceiveBufferSize);
        }
    } catch (...) {
        for (std::size_t i = 0; i < FBindings.Count(); ++i)
            FBindings[i].CloseSocket();
        throw;
    }
    try {
        for (std::size_t i = 0; i < FBindings.Count(); ++i) {
            FListeners.push_back(std::make_unique<TIdUDPListenerThread>(*this, FBindings[i]));
            FListeners.back()->Start();
        }
    } catch (...) {
        Deactivate();
        throw;
    }
    FActive = true;
    if (FThreadedEvent)
        ShareDescriptors(true);
}

void TIdUDPServer::Deactivate() {
    // Every thread is told first, so the waits overlap instead of adding up.
    for (auto& listener : FListeners)
        listener->RequestStop();
    const bool onMainThread = platform::IsMainThread();
    for (auto& listener : FListeners) {
        // A thread may be waiting for the main thread to run its datagram:
        // keep running queued calls until it has ended. A thread that never
        // started (activation failed on it) has nothing to wait for.
        while (onMainThread && listener->Started() && !listener->Finished())
            platform::CheckSynchronize(10);
        listener->Join();
        listener->Binding().CloseSocket();
    }
    FListeners.clear();
    for (std::size_t i = 0; i < FBindings.Count(); ++i)
        FBindings[i].CloseSocket();
    if (FActive && FThreadedEvent)
        ShareDescriptors(false);
    FActive = false;
    // Whatever was dropped since the last report is reported now.
    FExchangeLimit.Report(TIdClock::now(), true);
}

std::string TIdUDPServer::ForwardFailureText(int AError) const {
    return "Forwarding a datagram failed: " + platform::SystemErrorText(AError);
}

void TIdUDPServer::DatagramRead(TIdUDPListenerThread& AThread, const TIdBytes& AData,
                                TIdSocketHandle& ABinding) {
    if (FOnUDPRead)
        FOnUDPRead(AThread, AData, ABinding);
}

TIdUDPClient::~TIdUDPClient() {
    platform::CloseSocket(FSocket);
}

void TIdUDPClient::SendBuffer(const TIdBytes& ABytes) {
    const TIdAddresses addresses = FAddressSet ? FAddresses : TIdResolver::Shared().ResolveNow(FHost);
    platform::TSocketAddress destination;
    int error = 0;
    bool usable = false;
    for (const platform::TSocketAddress& address : addresses) {
        if (FSocket != platform::InvalidSocket && FSocketIPv6 != address.IPv6) {
            platform::CloseSocket(FSocket);
            FSocket = platform::InvalidSocket;
        }
        if (FSocket == platform::InvalidSocket) {
            FSocket = platform::OpenSocket(true, error, address.IPv6);
            FSocketIPv6 = address.IPv6;
            if (FSocket == platform::InvalidSocket) {
                if (platform::IsResourceShortage(error))
                    break;
                continue; // the system has no such family: the next address
            }
        }
        destination = address;
        destination.Port = FPort;
        // A connected datagram socket hears only from its peer, and the system
        // reports the peer's port-unreachable answer on it. No route to the
        // address fails here, and the next one is tried.
        error = platform::ConnectDatagram(FSocket, destination);
        if (error == 0) {
            usable = true;
            break;
        }
    }
    if (!usable)
        throw EIdSocketError(error != 0 ? error : platform::ErrorConnectionRefused());
    if (platform::SendTo(FSocket, ABytes.data(), ABytes.size(), destination, error) < 0)
        throw EIdSocketError(error);
}

void TIdUDPClient::UseSocket(platform::TSocket ASocket, bool AIPv6) {
    if (ASocket == platform::InvalidSocket)
        return;
    platform::CloseSocket(FSocket);
    FSocket = ASocket;
    FSocketIPv6 = AIPv6;
}

platform::TSocket TIdUDPClient::Release() {
    const platform::TSocket socket = FSocket;
    FSocket = platform::InvalidSocket;
    return socket;
}

std::size_t TIdUDPClient::ReceiveBuffer(TIdBytes& ABuffer) {
    if (FSocket == platform::InvalidSocket)
        return 0;
    ABuffer.resize(static_cast<std::size_t>(FBufferSize));
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(FReceiveTimeout);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return 0;
        bool ready = false;
        int error = 0;
        const int rc = platform::WaitSockets(&FSocket, &ready, 1, false, static_cast<int>(left), error);
        if (rc < 0)
            throw EIdSocketError(error);
        if (rc == 0)
            return 0;
        platform::TSocketAddress from;
        std::size_t length = 0;
        const long n = platform::ReceiveFrom(FSocket, ABuffer.data(), ABuffer.size(), from, length, error);
        if (n < 0) {
            if (platform::IsWouldBlock(error))
                continue;
            return 0; // the port-unreachable report, or another failure: no answer
        }
        if (length > ABuffer.size())
            return 0;
        return length;
    }
}
