#include "service/svcReflectorU.h"

#include "service/ServiceStatus.h"

TTarnwickService* TarnwickService = nullptr;

namespace {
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
}

void TTarnwickService::ServiceDestroy(TService&) {
    FReflectors.reset();
}

void TTarnwickService::ServiceStart(TService&, bool& AStarted) {
    FReflectors->LoadSettings();
    AStarted = FReflectors->Start();
    if (AStarted)
        OpenControlChannel();
}

void TTarnwickService::OpenControlChannel() {
    try {
        auto channel = std::make_unique<TControlChannel>(
            TControlChannel::DefaultPath(),
            [this](const std::string& ARequest) { return ControlAnswer(ARequest, FReflectors->Status()); });
        channel->Start();
        FControlChannel = std::move(channel);
    } catch (const std::exception& e) {
        // The reflectors serve on without it.
        LogMessage(e.what());
    }
}

void TTarnwickService::ServiceStop(TService&, bool& AStopped) {
    FControlChannel.reset();
    AStopped = FReflectors->Stop();
}
