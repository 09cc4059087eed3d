#include "portmap/IdCustomTCPServer.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <thread>

TIdCustomTCPServer::TIdCustomTCPServer() {
    platform::SocketsStartup();
}

TIdCustomTCPServer::~TIdCustomTCPServer() {
    try {
        SetActive(false);
    } catch (...) {
    }
}

void TIdCustomTCPServer::SetActive(bool AValue) {
    if (AValue == FActive)
        return;
    if (AValue)
        Activate();
    else
        Deactivate();
}

std::size_t TIdCustomTCPServer::ConnectionCount() {
    std::lock_guard lock(FSlotsLock);
    return FLiveCount;
}

TIdDescriptorReserve& TIdDescriptorReserve::Instance() {
    static TIdDescriptorReserve reserve;
    return reserve;
}

TIdDescriptorReserve::~TIdDescriptorReserve() {
    platform::CloseSocket(FHandle);
}

bool TIdDescriptorReserve::EnsureLocked() {
    if (FHandle == platform::InvalidSocket) {
        int error = 0;
        FHandle = platform::OpenSocket(false, error);
    }
    return FHandle != platform::InvalidSocket;
}

bool TIdDescriptorReserve::Ensure() {
    std::lock_guard lock(FLock);
    return EnsureLocked();
}

bool TIdDescriptorReserve::Held() {
    std::lock_guard lock(FLock);
    return FHandle != platform::InvalidSocket;
}

platform::TSocket TIdDescriptorReserve::Accept(platform::TSocket AListener, platform::TSocketAddress& APeer,
                                              int& AError) {
    std::shared_lock lock(FAccepting);
    return platform::Accept(AListener, APeer, AError);
}

bool TIdDescriptorReserve::Spend(const std::function<void()>& AWork, const std::function<bool()>& ABefore) {
    std::lock_guard lock(FLock);
    std::unique_lock accepting(FAccepting);
    if (ABefore && ABefore())
        return true;
    if (FHandle == platform::InvalidSocket)
        return false;
    platform::CloseSocket(FHandle);
    FHandle = platform::InvalidSocket;
    try {
        AWork();
    } catch (...) {
        EnsureLocked();
        throw;
    }
    // May fail when another thread took the descriptor meanwhile; the next
    // Ensure or Spend tries again.
    EnsureLocked();
    return true;
}

void TIdCustomTCPServer::Activate() {
    TIdDescriptorReserve::Instance().Ensure();
    if (FBindings.Count() == 0)
        FBindings.Add().SetIP("0.0.0.0");
    try {
        for (std::size_t i = 0; i < FBindings.Count(); ++i) {
            TIdSocketHandle& binding = FBindings[i];
            if (FReuseSocket != rsOSDependent)
                binding.SetReuseSocket(FReuseSocket);
            binding.AllocateAndBind(false);
            platform::SetNoDelay(binding.Handle(), !FUseNagle);
            // Listen at once: Linux lets two reusable sockets bind one address
            // and port while neither listens, so only a listening socket makes
            // the second bind fail as it must.
            if (const int error = platform::Listen(binding.Handle(), FListenQueue))
                throw EIdSocketError(error);
        }
        StartServing();
    } catch (...) {
        for (std::size_t i = 0; i < FBindings.Count(); ++i)
            FBindings[i].CloseSocket();
        throw;
    }
    FActive = true;
}

void TIdCustomTCPServer::StartServing() {
    try {
        for (std::size_t i = 0; i < FBindings.Count(); ++i) {
            FListeners.push_back(std::make_unique<TIdListenerThread>(*this, FBindings[i]));
            FListeners.back()->Start();
        }
    } catch (...) {
        for (auto& listener : FListeners)
            listener->Stop();
        FListeners.clear();
        throw;
    }
}

void TIdCustomTCPServer::Deactivate() {
    FActive = false;
    StopServing();
}

void TIdCustomTCPServer::StopServing() {
    for (auto& listener : FListeners) {
        listener->Stop();
        listener->Binding().CloseSocket();
    }
    FListeners.clear();

    std::list<TSlot> ended;
    std::list<TWorker> workers;
    {
        std::unique_lock lock(FSlotsLock);
        // Contexts are released only under this lock, so none goes away while
        // it is being interrupted.
        for (TSlot& slot : FSlots) {
            if (slot.Context) {
                slot.Context->FStopped = true;
                InterruptConnection(*slot.Context);
            }
        }
        FStopping = true;
        for (TWorker* worker : FIdleWorkers) {
            worker->Exit = true;
            worker->Wake.notify_one();
        }
        FIdleWorkers.clear();
        FSlotsChanged.wait(lock, [this] {
            return FLiveCount == 0 && std::all_of(FWorkers.begin(), FWorkers.end(),
                                                  [](const TWorker& AWorker) { return AWorker.Exited; });
        });
        ended.splice(ended.end(), FSlots);
        workers.splice(workers.end(), FWorkers);
        FStopping = false;
    }
    // Destroying the workers joins their threads, which have all finished.
}

std::unique_ptr<TIdContext> TIdCustomTCPServer::CreateContext() {
    return std::make_unique<TIdContext>();
}

void TIdCustomTCPServer::ContextCreated(TIdContext&) {}

void TIdCustomTCPServer::StartConnection(TIdContext& AContext) {
    DoConnect(AContext);
}

bool TIdCustomTCPServer::ExecuteConnection(TIdContext& AContext) {
    DoExecute(AContext);
    return AContext.Connection().Connected();
}

void TIdCustomTCPServer::EndConnection(TIdContext& AContext) {
    DoDisconnect(AContext);
}

void TIdCustomTCPServer::InterruptConnection(TIdContext& AContext) {
    AContext.Connection().Interrupt();
}

void TIdCustomTCPServer::SetClientAddresses(TIdContext& AContext, platform::TSocket ASocket,
                                            const TIdSocketHandle& ABinding, const std::string& ALocalIP,
                                            const platform::TSocketAddress& APeer) {
    platform::TSocketAddress local;
    if (!ALocalIP.empty()) {
        AContext.FBinding.SetIP(ALocalIP);
        AContext.FBinding.SetPort(ABinding.Port());
    } else if (platform::LocalAddress(ASocket, local) == 0) {
        AContext.FBinding.SetIP(platform::FormatAddress(local));
        AContext.FBinding.SetPort(local.Port);
    } else {
        AContext.FBinding.SetIP(ABinding.IP());
        AContext.FBinding.SetPort(ABinding.Port());
    }
    AContext.FBinding.SetPeer(APeer);
}

EIdClientRefused TIdCustomTCPServer::ConnectionLimitRefusal(int AMaxConnections) {
    return EIdClientRefused(std::to_string(AMaxConnections) + " connections are open");
}

void TIdCustomTCPServer::DoConnect(TIdContext& AContext) {
    if (FOnConnect)
        FOnConnect(AContext);
}

void TIdCustomTCPServer::DoExecute(TIdContext& AContext) {
    if (FOnExecute)
        FOnExecute(AContext);
}

void TIdCustomTCPServer::DoDisconnect(TIdContext& AContext) {
    if (FOnDisconnect)
        FOnDisconnect(AContext);
}

void TIdCustomTCPServer::DoException(TIdContext& AContext, const std::exception& AException) {
    if (FOnException)
        FOnException(AContext, AException);
}

void TIdCustomTCPServer::DoListenException(TIdListenerThread& AThread, const std::exception& AException) {
    if (FOnListenException)
        FOnListenException(AThread, AException);
}

void TIdCustomTCPServer::Accepted(platform::TSocket ASocket, const platform::TSocketAddress& APeer,
                                  TIdSocketHandle& ABinding) {
    // The accepting loop has reaped ended connections before this batch.
    std::unique_lock lock(FSlotsLock);
    if (FMaxConnections > 0 && FLiveCount >= static_cast<std::size_t>(FMaxConnections)) {
        lock.unlock();
        platform::CloseSocket(ASocket);
        throw ConnectionLimitRefusal(FMaxConnections);
    }
    lock.unlock();
    platform::SetNoDelay(ASocket, !FUseNagle);
    std::unique_ptr<TIdContext> context = CreateContext();
    context->FConnection.Adopt(ASocket);
    SetClientAddresses(*context, ASocket, ABinding, std::string(), APeer);
    ContextCreated(*context); // a refusal raised here closes the client with the context

    lock.lock();
    TSlot& slot = FSlots.emplace_back();
    slot.Context = std::move(context);
    ++FLiveCount;
    if (!FIdleWorkers.empty()) {
        TWorker* worker = FIdleWorkers.back();
        FIdleWorkers.pop_back();
        worker->Slot = &slot;
        worker->Wake.notify_one();
        return;
    }
    TWorker& worker = FWorkers.emplace_back();
    worker.Slot = &slot;
    if (!worker.Thread.Start([this, &worker] { WorkerLoop(worker); }, ConnectionStackSize)) {
        // No thread to be had: the client is closed at once rather than left
        // waiting for one.
        const int error = worker.Thread.StartError();
        --FLiveCount;
        std::unique_ptr<TIdContext> refused = std::move(slot.Context);
        FSlots.pop_back();
        FWorkers.pop_back();
        lock.unlock();
        refused.reset();
        throw EIdClientRefused("No thread could be started for it: " +
                               std::generic_category().message(error));
    }
}

void TIdCustomTCPServer::WorkerLoop(TWorker& AWorker) {
    std::unique_lock lock(FSlotsLock);
    while (AWorker.Slot) {
        TSlot* slot = AWorker.Slot;
        lock.unlock();
        RunConnection(*slot);
        lock.lock();
        AWorker.Slot = nullptr;
        if (FStopping || FIdleWorkers.size() >= MaxIdleWorkers)
            break;
        FIdleWorkers.push_back(&AWorker);
        AWorker.Wake.wait(lock, [&] { return AWorker.Slot != nullptr || AWorker.Exit; });
    }
    AWorker.Exited = true;
    FSlotsChanged.notify_all();
}

void TIdCustomTCPServer::RunConnection(TSlot& ASlot) {
    TIdContext& context = *ASlot.Context;
    std::exception_ptr failure;
    try {
        StartConnection(context);
        while (!context.Stopped() && ExecuteConnection(context)) {
        }
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        EndConnection(context);
    } catch (...) {
        if (!failure)
            failure = std::current_exception();
    }
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& e) {
            try {
                DoException(context, e);
            } catch (...) {
            }
        } catch (...) {
        }
    }
    std::unique_ptr<TIdContext> released;
    {
        std::lock_guard lock(FSlotsLock);
        released = std::move(ASlot.Context);
    }
    released.reset(); // closes whatever socket is still open
    std::lock_guard lock(FSlotsLock);
    ASlot.Finished = true;
    --FLiveCount;
    FSlotsChanged.notify_all();
}

void TIdCustomTCPServer::ReapFinished() {
    std::list<TWorker> exited;
    {
        std::lock_guard lock(FSlotsLock);
        std::erase_if(FSlots, [](const TSlot& ASlot) { return ASlot.Finished; });
        for (auto it = FWorkers.begin(); it != FWorkers.end();) {
            auto next = std::next(it);
            if (it->Exited)
                exited.splice(exited.end(), FWorkers, it);
            it = next;
        }
    }
    // Joining happens here, outside the lock; each of these threads has
    // already left its last locked section.
}

TIdListenerThread::TIdListenerThread(TIdCustomTCPServer& AServer, TIdSocketHandle& ABinding)
    : FServer(AServer), FBinding(ABinding) {}

TIdListenerThread::~TIdListenerThread() {
    Stop();
}

void TIdListenerThread::Start() {
    if (!FThread.Start([this] { Run(); }, ListenerStackSize))
        throw EIdSocketError(platform::LastSocketError(), "Could not start the accepting thread");
}

void TIdListenerThread::Stop() {
    FStopRequested = true;
    // Wakes the wait at once where the system allows it; otherwise the next
    // slice sees the request.
    if (FBinding.HandleAllocated())
        platform::ShutdownSocket(FBinding.Handle());
    FThread.Join();
}

namespace {
constexpr int AcceptBurst = 64;
// After an accepting failure that the reserve could not absorb, the listening
// socket stays readable: back off briefly instead of spinning on it.
constexpr int AcceptRetryMs = 50;
} // namespace

void TIdListenerThread::Report(const std::exception& AException) {
    try {
        FServer.DoListenException(*this, AException);
    } catch (...) {
        // A failing handler must not end accepting.
    }
}

TIdListenerThread::TShortage TIdListenerThread::RefuseForShortage(platform::TSocket AListener, int ACode,
                                                                 platform::TSocket& AServed,
                                                                 platform::TSocketAddress& APeer) {
    TShortage result = shNoneWaiting;
    AServed = platform::InvalidSocket;
    // Several threads may accept on one listening socket: the shortage this
    // thread met may be over by the time it has the reserve (another one
    // refused the client, or descriptors came back), and the next client in
    // the queue must then be served, not refused.
    const auto shortageOver = [&] {
        int error = 0;
        AServed = platform::Accept(AListener, APeer, error);
        if (AServed != platform::InvalidSocket) {
            result = shServed;
            return true;
        }
        if (platform::IsResourceShortage(error))
            return false;
        result = platform::IsWouldBlock(error) ? shNoneWaiting : shNoReserve;
        return true;
    };
    const bool spent = TIdDescriptorReserve::Instance().Spend([&] {
        int error = 0;
        platform::TSocketAddress peer;
        const platform::TSocket client = platform::Accept(AListener, peer, error);
        if (client == platform::InvalidSocket) {
            // Linux fails an accept for lack of a descriptor before it looks
            // at the queue, so the queue may well be empty.
            if (!platform::IsWouldBlock(error))
                result = shNoReserve;
            return;
        }
        platform::CloseSocket(client);
        result = shRefused;
        // Reported while the reserve is still free, so the report itself
        // (a log line) has a descriptor to write with.
        Report(EIdClientRefused(EIdSocketError(ACode).what()));
    }, shortageOver);
    return spent ? result : shNoReserve;
}

void TIdListenerThread::Run() {
    const platform::TSocket listener = FBinding.Handle();
    while (!FStopRequested) {
        bool backOff = false;
        try {
            bool ready = false;
            int error = 0;
            const int rc =
                platform::WaitSockets(&listener, &ready, 1, false, TIdCustomTCPServer::AcceptWaitMs, error);
            if (FStopRequested)
                break;
            FServer.ReapFinished();
            if (rc == 0)
                continue;
            if (rc < 0)
                throw EIdSocketError(error);
            // Takes every waiting client before waiting again, up to a bound
            // so that a stop request is still seen soon under a flood.
            for (int taken = 0; taken < AcceptBurst && !FStopRequested; ++taken) {
                platform::TSocketAddress peer;
                platform::TSocket client = platform::Accept(listener, peer, error);
                if (client == platform::InvalidSocket) {
                    if (platform::IsWouldBlock(error))
                        break;
                    const TShortage shortage = platform::IsResourceShortage(error)
                                                   ? RefuseForShortage(listener, error, client, peer)
                                                   : shNoReserve;
                    if (shortage == shRefused)
                        continue;
                    if (shortage == shNoneWaiting)
                        break;
                    if (shortage != shServed)
                        throw EIdSocketError(error);
                }
                try {
                    FServer.Accepted(client, peer, FBinding);
                } catch (const EIdClientRefused& e) {
                    Report(e);
                }
            }
        } catch (const std::exception& e) {
            Report(e);
            backOff = true;
        } catch (...) {
            backOff = true;
        }
        if (backOff)
            std::this_thread::sleep_for(std::chrono::milliseconds(AcceptRetryMs));
    }
}
