#include "service/svcReflectorU.h"

#include "platform/Files.h"
#include "platform/Sockets.h"
#include "service/ServiceReload.h"
#include "service/ServiceStatus.h"

#include <chrono>
#include <cstdlib>

TTarnwickService* TarnwickService = nullptr;

namespace {
// How often the status line is brought up to date: connections come and go
// far faster than anyone reads the line, and each update costs a message to
// the service manager.
constexpr auto StatusLineInterval = std::chrono::seconds(2);

void ServiceController(std::uint32_t ACtrlCode) {
    if (!TarnwickService)
        return;
    // The service thread handles a stop only after the start; on Linux a stop
    // (SIGTERM) may come while a large settings file still loads and starts,
    // so the start is told to end early and the stop is then at once.
    if (ACtrlCode == scm::ControlStop)
        TarnwickService->Reflectors()->AbortStart();
    TarnwickService->Controller(ACtrlCode);
}
} // namespace

TTarnwickService::TTarnwickService() {
    SetName("TarnwickService");
    SetDisplayName("Tarnwick Service");
    SetAllowPause(false);
    SetOnStart([this](TService& ASender, bool& AStarted) { ServiceStart(ASender, AStarted); });
    SetOnStop([this](TService& ASender, bool& AStopped) { ServiceStop(ASender, AStopped); });
    SetOnParamChange([this](TService& ASender) { ServiceParamChange(ASender); });
    ServiceCreate(*this);
}

TTarnwickService::~TTarnwickService() {
    ServiceDestroy(*this);
}

TServiceController TTarnwickService::GetServiceController() {
    return &ServiceController;
}

void TTarnwickService::ServiceCreate(TService&) {
    FReflectors = std::make_unique<TReflectors>();
    // The administrator finds why a reflector is missing where the service's
    // own messages go, not only in that reflector's log.
    FReflectors->SetOnStartFailed([this](const TReflectorSettings& ASettings, const std::string& AError) {
        LogMessage("Reflector \"" + ASettings.ReflectorName() + "\" did not start: " + AError,
                   platform::TEventType::Warning);
    });
}

void TTarnwickService::ServiceDestroy(TService&) {
    FMetrics.reset();
    StopStatusLine();
    FControlChannel.reset();
    FReflectors.reset();
}

void TTarnwickService::ServiceStart(TService&, bool& AStarted) {
    LoadSettingsOrFail();
    AStarted = FReflectors->Start();
    if (AStarted) {
        OpenControlChannel();
        StartStatusLine();
        OpenMetrics();
        return;
    }
    int enabled = 0;
    for (const auto& settings : FReflectors->Settings())
        enabled += settings->Enabled() ? 1 : 0;
    if (enabled == 0)
        LogMessage("No reflector is enabled in " + FReflectors->FileName() + ": the service stops",
                   platform::TEventType::Information);
    else
        LogMessage("None of the " + std::to_string(enabled) + " enabled reflector(s) started: the service stops",
                   platform::TEventType::Warning);
}

void TTarnwickService::LoadSettingsOrFail() {
    const std::string& file = FReflectors->FileName();
    try {
        // A file the service may not read would otherwise load as an empty
        // one, and the service would stop as if nothing were configured.
        if (const int error = platform::FileReadError(file); error != 0)
            throw EReflectorException(platform::SystemErrorText(error));
        FReflectors->LoadSettings();
    } catch (const EServiceSpecificError&) {
        throw;
    } catch (const std::exception& e) {
        throw EServiceSpecificError(ConfigurationError, "Settings file " + file + ": " + e.what());
    }
}

void TTarnwickService::OpenControlChannel() {
    FControlRequests = {
        {"status", [this](const std::string&) { return StatusAnswer(ReflectorsStatus()); }},
        {"reload", [this](const std::string&) { return ReloadRequest(); }},
    };
    try {
        auto channel = std::make_unique<TControlChannel>(
            TControlChannel::DefaultPath(),
            [this](const std::string& ARequest) { return ControlAnswer(ARequest, FControlRequests); });
        channel->Start();
        FControlChannel = std::move(channel);
    } catch (const std::exception& e) {
        // The reflectors serve on without it.
        LogMessage(e.what());
    }
}

std::vector<TReflectorStatus> TTarnwickService::ReflectorsStatus() {
    // A reload may be replacing reflectors at this moment.
    const std::lock_guard lock(FReflectorsLock);
    return FReflectors->Status();
}

void TTarnwickService::StartStatusLine() {
    SetStatusText(StatusLine(ReflectorsStatus()));
    FStatusLineStop = false;
    FStatusLineThread = std::thread([this] {
        std::unique_lock lock(FStatusLineLock);
        while (!FStatusLineWake.wait_for(lock, StatusLineInterval, [this] { return FStatusLineStop; })) {
            lock.unlock();
            SetStatusText(StatusLine(ReflectorsStatus()));
            lock.lock();
        }
    });
}

void TTarnwickService::StopStatusLine() {
    if (!FStatusLineThread.joinable())
        return;
    {
        std::lock_guard lock(FStatusLineLock);
        FStatusLineStop = true;
    }
    FStatusLineWake.notify_all();
    FStatusLineThread.join();
}

void TTarnwickService::OpenMetrics() {
    const char* value = std::getenv(MetricsVariable);
    if (!value || !*value)
        return;
    platform::TSocketAddress address;
    std::string error;
    if (!ParseMetricsAddress(value, address, error)) {
        // The reflectors serve on without it.
        LogMessage(error);
        return;
    }
    try {
        auto metrics =
            std::make_unique<TMetricsServer>(address, [this] { return MetricsText(ReflectorsStatus()); });
        metrics->Start();
        FMetrics = std::move(metrics);
    } catch (const std::exception& e) {
        LogMessage(e.what());
    }
}

void TTarnwickService::ServiceStop(TService&, bool& AStopped) {
    {
        // A client waiting for a reload is answered before the channel's
        // thread, which waits with it, is ended.
        const std::lock_guard lock(FReloadLock);
        FStopping = true;
        for (const auto& waiter : FReloadWaiters)
            waiter->set_value(ErrorAnswer("The service is stopping"));
        FReloadWaiters.clear();
    }
    FMetrics.reset();
    StopStatusLine();
    FControlChannel.reset();
    AStopped = FReflectors->Stop();
    if (!AStopped) {
        // Running on (Windows takes a failed stop back to running): the
        // parameter-change control reloads again.
        const std::lock_guard lock(FReloadLock);
        FStopping = false;
    }
}

void TTarnwickService::ServiceParamChange(TService&) {
    // Those who asked before this reload began get its answer; those who ask
    // while it runs queue a reload of their own, which reads the file anew.
    std::vector<std::shared_ptr<std::promise<std::string>>> waiters;
    {
        const std::lock_guard lock(FReloadLock);
        if (FStopping)
            return;
        waiters.swap(FReloadWaiters);
    }
    std::string answer;
    const std::string& file = FReflectors->FileName();
    try {
        std::vector<TReloadResult> results;
        {
            const std::lock_guard lock(FReflectorsLock);
            results = FReflectors->Reload();
        }
        int unchanged = 0;
        for (const TReloadResult& result : results)
            unchanged += result.Action == raUnchanged || result.Action == raDisabled ? 1 : 0;
        LogMessage("Settings read again from " + file + ": " + std::to_string(results.size() - unchanged) +
                       " reflector(s) changed, " + std::to_string(unchanged) + " left as they were",
                   platform::TEventType::Information);
        // Failures are told by OnStartFailed, as at a start.
        for (const TReloadResult& result : results)
            if (result.Action != raUnchanged && result.Action != raDisabled && result.Action != raFailed)
                LogMessage("Reload: " + ReloadLine(result), platform::TEventType::Information);
        answer = ReloadAnswer(results);
    } catch (const std::exception& e) {
        const std::string message = "Settings file " + file + ": " + e.what() +
                                    "; nothing was changed, the reflectors run on as they were";
        LogMessage("Reload failed: " + message);
        answer = ErrorAnswer(message);
    }
    for (const auto& waiter : waiters)
        waiter->set_value(answer);
}

std::string TTarnwickService::ReloadRequest() {
    auto waiter = std::make_shared<std::promise<std::string>>();
    std::future<std::string> answer = waiter->get_future();
    {
        const std::lock_guard lock(FReloadLock);
        if (FStopping)
            return ErrorAnswer("The service is stopping");
        FReloadWaiters.push_back(waiter);
    }
    Controller(scm::ControlParamChange);
    // Less than the client waits, so that it hears why.
    if (answer.wait_for(std::chrono::milliseconds(ReloadAskTimeoutMs - 5000)) != std::future_status::ready)
        return ErrorAnswer("The reload did not end in time; see the service's log for its outcome");
    return answer.get();
}
