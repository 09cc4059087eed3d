/*
 * Runs a service as a queue of control codes worked off by one thread, and picks from the command
 * line whether to install, remove or run it. Controller fills FControls from other threads under
 * FLock; RunServiceThread calls the start handler, then takes codes out through NextControl and
 * lets HandleControl act on them until one ends the loop. States leave through ReportStatus, while
 * the status line has its own lock, FTextLock. The event handlers are read without a lock, so they
 * must be set before the service thread starts.
 */
#include "service/ServiceFramework.h"

#include "engine/ToolsU.h"
#include "platform/SystemServices.h"

#include <exception>

void TService::Controller(std::uint32_t ACtrlCode) {
    {
        std::lock_guard lock(FLock);
        FControls.push_back(ACtrlCode);
    }
    // Notified after FLock is released, so the woken service thread need not wait for it.
    FQueued.notify_all();
}

void TService::LogMessage(const std::string& AMessage, platform::TEventType AType) {
    platform::LogEvent(FName, AType, AMessage);
}

void TService::ReportStatus(TCurrentStatus AStatus) {
    FStatus = AStatus;
    // Passing lines on is switched off before the new state goes out, so a line set meanwhile is
    // only stored and cannot overwrite the text of a starting or stopping state.
    if (AStatus != csRunning) {
        std::lock_guard lock(FTextLock);
        FReportsText = false;
        FReportedText.clear();
    }
    if (FReport)
        FReport(AStatus, AStatus != csStartPending && AStatus != csStopped);
    // The report of the running state carries the line of that moment; a
    // line set since then is passed on now.
    if (AStatus == csRunning) {
        std::lock_guard lock(FTextLock);
        FReportsText = true;
        if (FStatusTextReporter && FStatusText != FReportedText)
            FStatusTextReporter(FStatusText);
        FReportedText = FStatusText;
    }
}

void TService::SetStatusText(const std::string& AText) {
    // The lock is held through the reporter call, which keeps lines from several threads in order.
    // The reporter must therefore not call SetStatusText or StatusText: the mutex is not
    // recursive.
    std::lock_guard lock(FTextLock);
    FStatusText = AText;
    if (!FReportsText || !FStatusTextReporter || AText == FReportedText)
        return;
    FReportedText = AText;
    FStatusTextReporter(AText);
}

std::string TService::StatusText() const {
    std::lock_guard lock(FTextLock);
    return FStatusText;
}

void TService::SetStatusTextReporter(std::function<void(const std::string&)> AReporter) {
    std::lock_guard lock(FTextLock);
    FStatusTextReporter = std::move(AReporter);
}

TRunOutcome TService::RunServiceThread(const TStatusReporter& AReport, bool AEndWhenStopFails) {
    FReport = AReport;
    FEndWhenStopFails = AEndWhenStopFails;
    FStopFailed = false;
    FErrCode = 0;
    ReportStatus(csStartPending);
    // Counts as started unless the handler clears it, so a service without a start handler goes on
    // to run.
    bool started = true;
    try {
        if (FOnStart)
            FOnStart(*this, started);
    } catch (const std::exception& e) {
        const auto* specific = dynamic_cast<const EServiceSpecificError*>(&e);
        // A code of 0 is replaced because ErrCode uses 0 for "did not fail": code 78 stays 78,
        // while code 0 or a plain runtime_error gives 1.
        FErrCode = specific && specific->Code() != 0 ? specific->Code() : GeneralStartFailure;
        LogMessage("Service failed on start: " + std::string(e.what()));
        return roStartFailed;
    }
    if (!started)
        return roNothingStarted;
    ReportStatus(csRunning);
    bool terminated = false;
    // Codes queued during the start have waited in FControls, so an early stop is handled here,
    // after running was reported.
    while (!terminated)
        terminated = HandleControl(NextControl(true), false);
    // Requests that came in meanwhile (a second stop among them) are handled
    // before the thread ends.
    for (std::uint32_t code = NextControl(false); code != 0; code = NextControl(false))
        HandleControl(code, true);
    // A second stop that fails while the queue is drained also sets FStopFailed, so the outcome
    // can be roStopFailed although the first stop succeeded.
    return FStopFailed ? roStopFailed : roStopped;
}

std::uint32_t TService::NextControl(bool AWait) {
    std::unique_lock lock(FLock);
    // The condition is tested before waiting and after each wake-up, so a code queued earlier is
    // not missed and a spurious wake-up returns nothing.
    if (AWait)
        FQueued.wait(lock, [&] { return !FControls.empty(); });
    if (FControls.empty())
        return 0;
    const std::uint32_t code = FControls.front();
    FControls.pop_front();
    return code;
}

bool TService::HandleControl(std::uint32_t ACode, bool ADraining) {
    // Kept before the stop case reports csStopPending, so that a failed stop can go back to it.
    const TCurrentStatus before = FStatus;
    const char* word = "";
    // A failed stop: the state before is reported again, or the service ends.
    auto stopFailed = [&] {
        if (!FEndWhenStopFails) {
            if (!ADraining)
                ReportStatus(before);
            return false;
        }
        FStopFailed = true;
        return true;
    };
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
            // A refusal is logged only if it ends the service; a stop handler that throws is
            // logged below in either case.
            if (FEndWhenStopFails)
                LogMessage("Service failed on stop: the service could not be stopped");
            return stopFailed();
        }
        case scm::ControlInterrogate:
            word = "interrogate";
            ReportStatus(FStatus);
            return false;
        case scm::ControlParamChange:
            word = "paramchange";
            if (FOnParamChange) {
                if (FReloadReport)
                    FReloadReport(true);
                // The reload must be reported as over even when the handler throws; the rethrow
                // then lets the outer catch log it.
                try {
                    FOnParamChange(*this);
                } catch (...) {
                    if (FReloadReport)
                        FReloadReport(false);
                    throw;
                }
                if (FReloadReport)
                    FReloadReport(false);
            }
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
        if (ACode == scm::ControlStop)
            return stopFailed();
        if (ACode != scm::ControlShutdown && !ADraining)
            ReportStatus(before);
        return false;
    }
}

// A lone "-" is skipped, and just one leading character is dropped: "/silent" matches "SILENT",
// "--silent" does not.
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
    // INSTALL is tested first and wins if UNINSTALL is given too; SILENT alone still runs the
    // service.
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
