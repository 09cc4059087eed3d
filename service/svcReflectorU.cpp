#include "service/svcReflectorU.h"

TTarnwickService* TarnwickService = nullptr;

namespace {
void ServiceController(std::uint32_t ACtrlCode) {
    if (TarnwickService)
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
}

void TTarnwickService::ServiceStop(TService&, bool& AStopped) {
    AStopped = FReflectors->Stop();
}
