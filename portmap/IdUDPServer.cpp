#include "portmap/IdUDPServer.h"

#include "platform/MainThread.h"

#include <chrono>

TIdUDPListenerThread::TIdUDPListenerThread(TIdUDPServer& AServer, TIdSocketHandle& ABinding)
    : FServer(AServer), FBinding(ABinding) {}

TIdUDPListenerThread::~TIdUDPListenerThread() {
    RequestStop();
    FThread.Join();
}

void TIdUDPListenerThread::Start() {
    if (!FThread.Start([this] { Run(); }, ListenerStackSize))
        throw EIdSocketError(platform::LastSocketError(), "Could not start the receiving thread");
}

void TIdUDPListenerThread::RequestStop() {
    FStopRequested = true;
    // Linux wakes a wait on the socket at once; elsewhere the next slice ends
    // it. Sending stays open: a datagram being handled still gets its answer.
    if (FBinding.HandleAllocated())
        platform::ShutdownReceive(FBinding.Handle());
}

void TIdUDPListenerThread::Run() {
    FBuffer.resize(static_cast<std::size_t>(FServer.FBufferSize > 0 ? FServer.FBufferSize : 1));
    const platform::TSocket socket = FBinding.Handle();
    while (!FStopRequested) {
        bool ready = false;
        int error = 0;
        const int rc = platform::WaitSockets(&socket, &ready, 1, false, AcceptWaitMs, error);
        if (FStopRequested || rc == 0)
            continue;
        try {
            if (rc < 0)
                throw EIdSocketError(error);
            ReceiveOne();
        } catch (const std::exception& e) {
            const std::string message = e.what();
            const std::string kind = typeid(e).name();
            try {
                if (FServer.FOnUDPException)
                    FServer.Dispatch([&] { FServer.FOnUDPException(*this, FBinding, message, kind); });
            } catch (...) {
            }
        } catch (...) {
        }
    }
    FFinished = true;
}

void TIdUDPListenerThread::ReceiveOne() {
    platform::TSocketAddress from;
    std::size_t length = 0;
    int error = 0;
    const long n =
        platform::ReceiveFrom(FBinding.Handle(), FBuffer.data(), FBuffer.size(), from, length, error);
    if (n < 0) {
        if (platform::IsWouldBlock(error))
            return;
        throw EIdSocketError(error);
    }
    if (length > FBuffer.size())
        return; // longer than the buffer: dropped whole rather than cut
    const TIdBytes data(FBuffer.begin(), FBuffer.begin() + static_cast<std::ptrdiff_t>(length));
    FBinding.SetPeer(platform::FormatIPv4(from.Address), from.Port);
    FServer.Dispatch([&] { FServer.DatagramRead(*this, data, FBinding); });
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
    if (FBindings.Count() == 0)
        FBindings.Add().SetIP("0.0.0.0");
    try {
        for (std::size_t i = 0; i < FBindings.Count(); ++i) {
            TIdSocketHandle& binding = FBindings[i];
            if (FReuseSocket != rsOSDependent)
                binding.SetReuseSocket(FReuseSocket);
            binding.AllocateAndBind(true);
            platform::IgnoreUdpPortUnreachable(binding.Handle());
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
}

void TIdUDPServer::Deactivate() {
    // Every thread is told first, so the waits overlap instead of adding up.
    for (auto& listener : FListeners)
        listener->RequestStop();
    const bool onMainThread = platform::IsMainThread();
    for (auto& listener : FListeners) {
        // A thread may be waiting for the main thread to run its datagram:
        // keep running queued calls until it has ended.
        while (onMainThread && !listener->Finished())
            platform::CheckSynchronize(10);
        listener->Join();
        listener->Binding().CloseSocket();
    }
    FListeners.clear();
    for (std::size_t i = 0; i < FBindings.Count(); ++i)
        FBindings[i].CloseSocket();
    FActive = false;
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
    platform::TSocketAddress destination;
    destination.Address = ResolveIPv4Host(FHost);
    destination.Port = FPort;
    int error = 0;
    if (FSocket == platform::InvalidSocket) {
        FSocket = platform::OpenSocket(true, error);
        if (FSocket == platform::InvalidSocket)
            throw EIdSocketError(error);
    }
    // A connected datagram socket hears only from its peer, and the system
    // reports the peer's port-unreachable answer on it.
    if (const int rc = platform::ConnectDatagram(FSocket, destination))
        throw EIdSocketError(rc);
    if (platform::SendTo(FSocket, ABytes.data(), ABytes.size(), destination, error) < 0)
        throw EIdSocketError(error);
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
