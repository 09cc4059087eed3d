#include "service/svcReflectorU.h"

#include "platform/Files.h"
#include "platform/Sockets.h"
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
        {"status", [this](const std::string&) { return StatusAnswer(FReflectors->Status()); }},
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

void TTarnwickService::StartStatusLine() {
    SetStatusText(StatusLine(FReflectors->Status()));
    FStatusLineStop = false;
    FStatusLineThread = std::thread([this] {
        std::unique_lock lock(FStatusLineLock);
        while (!FStatusLineWake.wait_for(lock, StatusLineInterval, [this] { return FStatusLineStop; })) {
            lock.unlock();
            SetStatusText(StatusLine(FReflectors->Status()));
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
            std::make_unique<TMetricsServer>(address, [this] { return MetricsText(FReflectors->Status()); });
        metrics->Start();
        FMetrics = std::move(metrics);
    } catch (const std::exception& e) {
        LogMessage(e.what());
    }
}

void TTarnwickService::ServiceStop(TService&, bool& AStopped) {
    FMetrics.reset();
    StopStatusLine();
    FControlChannel.reset();
    AStopped = FReflectors->Stop();
}

void TTarnwickService::ServiceParamChange(TService&) {
    // The one place where reading the settings again while running belongs.
    LogMessage("Reading the settings again while running is not available: restart the service to apply them",
               platform::TEventType::Warning);
}
