#include "service/ServiceFramework.h"

#include "engine/ToolsU.h"
#include "platform/SystemServices.h"

#include <exception>

void TService::Controller(std::uint32_t ACtrlCode) {
    {
        std::lock_guard lock(FLock);
        FControls.push_back(ACtrlCode);
    }
    FQueued.notify_all();
}

void TService::LogMessage(const std::string& AMessage) {
    platform::ReportEventError(FName, AMessage);
}

void TService::ReportStatus(TCurrentStatus AStatus) {
    FStatus = AStatus;
    if (FReport)
        FReport(AStatus, AStatus != csStartPending && AStatus != csStopped);
}

void TService::RunServiceThread(const TStatusReporter& AReport) {
    FReport = AReport;
    ReportStatus(csStartPending);
    bool started = true;
    try {
        if (FOnStart)
            FOnStart(*this, started);
    } catch (const std::exception& e) {
        LogMessage("Service failed on start: " + std::string(e.what()));
        started = false;
    }
    if (!started)
        return;
    ReportStatus(csRunning);
    bool terminated = false;
    while (!terminated) {
        std::uint32_t code = 0;
        {
            std::unique_lock lock(FLock);
            FQueued.wait(lock, [&] { return !FControls.empty(); });
            code = FControls.front();
            FControls.pop_front();
        }
        terminated = HandleControl(code);
    }
    // Requests that came in meanwhile are answered before the thread ends.
    std::unique_lock lock(FLock);
    while (!FControls.empty()) {
        const std::uint32_t code = FControls.front();
        FControls.pop_front();
        lock.unlock();
        if (code == scm::ControlInterrogate)
            ReportStatus(FStatus);
        lock.lock();
    }
}

// Returns whether the service thread must end.
bool TService::HandleControl(std::uint32_t ACode) {
    const TCurrentStatus before = FStatus;
    const char* word = "";
    try {
        switch (ACode) {
        case scm::ControlStop: {
            word = "stop";
            ReportStatus(csStopPending);
            bool stopped = true;
            if (FOnStop)
                FOnStop(*this, stopped);
            if (stopped)
                return true;
            ReportStatus(before);
            return false;
        }
        case scm::ControlInterrogate:
            word = "interrogate";
            ReportStatus(FStatus);
            return false;
        case scm::ControlShutdown:
            // The reflectors go on until the service object is destroyed.
            word = "shutdown";
            ReportStatus(csStopPending);
            return true;
        default:
            return false;
        }
    } catch (const std::exception& e) {
        LogMessage("Service failed on " + std::string(word) + ": " + e.what());
        if (ACode != scm::ControlShutdown)
            ReportStatus(before);
        return false;
    }
}

bool FindCmdLineSwitch(const std::vector<std::string>& AArguments, const std::string& ASwitch) {
    for (const std::string& argument : AArguments)
        if (argument.size() > 1 && (argument[0] == '-' || argument[0] == '/') &&
            SameTextAscii(std::string_view(argument).substr(1), ASwitch))
            return true;
    return false;
}

int TServiceApplication::Run(const std::vector<std::string>& AArguments) {
    if (!FService)
        return 1;
    const bool silent = FindCmdLineSwitch(AArguments, "SILENT");
    if (FindCmdLineSwitch(AArguments, "INSTALL"))
        return servicehost::Install(*FService, silent);
    if (FindCmdLineSwitch(AArguments, "UNINSTALL"))
        return servicehost::Uninstall(*FService, silent);
    return servicehost::RunService(*FService);
}

int servicehost::ReportResult(TService& AService, bool ASilent, const std::string& AErrorText,
                              const char* AVerb, const char* ASuccess) {
    if (!AErrorText.empty()) {
        platform::ShowError(AService.Name(), "Service \"" + AService.DisplayName() + "\" failed to " + AVerb +
                                                 " with error: \"" + AErrorText + "\"");
        return 1;
    }
    if (!ASilent)
        platform::ShowInformation(AService.Name(), ASuccess);
    return 0;
}
