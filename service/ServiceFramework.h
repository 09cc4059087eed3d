#pragma once
// The small service framework the service program runs on: a service object
// (TService) with its settings, start and stop events and its service thread,
// and the service application (TServiceApplication) that installs, removes or
// runs it. The system-specific part (the Windows service control manager, or
// systemd on Linux) lives in the host backend of this folder.

#include "platform/ServiceCodes.h"
#include "platform/SystemServices.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

// The states a service reports, numbered as the service control manager does.
enum TCurrentStatus : std::uint32_t {
    csStopped = scm::Stopped,
    csStartPending = scm::StartPending,
    csStopPending = scm::StopPending,
    csRunning = scm::Running,
    csContinuePending = scm::ContinuePending,
    csPausePending = scm::PausePending,
    csPaused = scm::Paused
};

enum TServiceType { stWin32, stDevice, stFileSystem };
enum TStartType { stBoot, stSystem, stAuto, stManual, stDisabled };
enum TErrorSeverity { esIgnore, esNormal, esSevere, esCritical };

// A failure on start that carries a code of the service's own (its
// service-specific exit code), so that the system and the administrator can
// tell this failure from others.
class EServiceSpecificError : public std::runtime_error {
public:
    EServiceSpecificError(int ACode, const std::string& AMessage) : std::runtime_error(AMessage), FCode(ACode) {}
    int Code() const { return FCode; }

private:
    int FCode;
};

// The service-specific exit code of a start that failed with any other error.
inline constexpr int GeneralStartFailure = 1;

class TService;
using TServiceController = void (*)(std::uint32_t ACtrlCode);
using TStartEvent = std::function<void(TService& ASender, bool& AStarted)>;
using TStopEvent = std::function<void(TService& ASender, bool& AStopped)>;
using TServiceEvent = std::function<void(TService& ASender)>;
// Reports a state to the system: (state, whether stop and shutdown are accepted).
using TStatusReporter = std::function<void(TCurrentStatus, bool)>;

// How a run of the service thread ended.
enum TRunOutcome {
    roNothingStarted, // the start handler reported not started: a clean stop
    roStopped,        // ran, then stopped (or shut down)
    roStartFailed,    // the start handler raised an error
    roStopFailed      // a stop failed and the host ends the service anyway
};

class TService {
public:
    TService() = default;
    virtual ~TService() = default;
    TService(const TService&) = delete;
    TService& operator=(const TService&) = delete;

    const std::string& Name() const { return FName; }
    void SetName(const std::string& AValue) { FName = AValue; }
    const std::string& DisplayName() const { return FDisplayName; }
    void SetDisplayName(const std::string& AValue) { FDisplayName = AValue; }
    bool AllowPause() const { return FAllowPause; }
    void SetAllowPause(bool AValue) { FAllowPause = AValue; }
    bool AllowStop() const { return FAllowStop; }
    TServiceType ServiceType() const { return stWin32; }
    TStartType StartType() const { return stAuto; }
    TErrorSeverity ErrorSeverity() const { return esNormal; }
    bool Interactive() const { return false; }
    int WaitHint() const { return FWaitHint; }
    TCurrentStatus Status() const { return FStatus; }
    std::vector<std::string>& Params() { return FParams; }

    void SetOnStart(TStartEvent AEvent) { FOnStart = std::move(AEvent); }
    void SetOnStop(TStopEvent AEvent) { FOnStop = std::move(AEvent); }
    // The request to read the settings again (SIGHUP on Linux). Without a
    // handler the request does nothing.
    void SetOnParamChange(TServiceEvent AEvent) { FOnParamChange = std::move(AEvent); }
    bool AcceptsParamChange() const { return static_cast<bool>(FOnParamChange); }
    // Told by the host when the settings are read again: true before the
    // handler runs, false once it has (also when it failed). A host whose
    // manager tracks reloads (systemd) reports them through it.
    void SetReloadReporter(std::function<void(bool AReloading)> AReporter) {
        FReloadReport = std::move(AReporter);
    }
    // The service-specific exit code of the latest run: 0 unless its start
    // failed, then the code of an EServiceSpecificError, else GeneralStartFailure.
    int ErrCode() const { return FErrCode; }

    // The program's controller function, which hands a control code to
    // Controller of the program's one service object.
    virtual TServiceController GetServiceController() = 0;
    // Queues a control code for the service thread; returns at once.
    void Controller(std::uint32_t ACtrlCode);

    // The service thread's whole life: start, then control requests one at a
    // time until stopped, then the requests still queued. Runs on the thread
    // the host gives it; returns when the service has ended (the host then
    // reports stopped). A stop that fails leaves the service running again,
    // unless AEndWhenStopFails: a host whose manager cannot take a service
    // back from stopping to running (systemd) ends it instead.
    TRunOutcome RunServiceThread(const TStatusReporter& AReport, bool AEndWhenStopFails = false);

    // An entry in the event log under the service's name, an error unless told.
    void LogMessage(const std::string& AMessage, platform::TEventType AType = platform::TEventType::Error);

    // One line on how the running service does, which the system shows
    // beside its state (systemd's STATUS=). Any thread; a line equal to the
    // current one is not passed on again.
    void SetStatusText(const std::string& AText);
    std::string StatusText() const;
    // How the host passes a new line on while the service runs; a host
    // without such a line sets none.
    void SetStatusTextReporter(std::function<void(const std::string&)> AReporter);

private:
    void ReportStatus(TCurrentStatus AStatus);
    // The next queued control code, waiting for one with AWait; 0 (no
    // control has that code) when none is queued.
    std::uint32_t NextControl(bool AWait);
    // Whether the service thread must end; ADraining: it ends anyway.
    bool HandleControl(std::uint32_t ACode, bool ADraining);

    std::string FName;
    std::string FDisplayName;
    bool FAllowPause = true;
    bool FAllowStop = true;
    int FWaitHint = 5000;
    TCurrentStatus FStatus = csStopped;
    std::vector<std::string> FParams;
    TStartEvent FOnStart;
    TStopEvent FOnStop;
    TServiceEvent FOnParamChange;
    std::function<void(bool)> FReloadReport;
    int FErrCode = 0;
    TStatusReporter FReport;
    bool FEndWhenStopFails = false;
    bool FStopFailed = false;

    mutable std::mutex FTextLock;
    std::string FStatusText;
    std::string FReportedText; // the line the system shows
    std::function<void(const std::string&)> FStatusTextReporter;
    bool FReportsText = false; // running: a new line goes to the reporter at once

    std::mutex FLock;
    std::condition_variable FQueued;
    std::deque<std::uint32_t> FControls;
};

// The command-line switches of a service program: "-" or "/" followed by the
// whole word, in any case, anywhere among the arguments.
bool FindCmdLineSwitch(const std::vector<std::string>& AArguments, const std::string& ASwitch);

class TServiceApplication {
public:
    // Initialisation has nothing to set up beyond the object itself.
    void Initialize() {}
    const std::string& Title() const { return FTitle; }
    void SetTitle(const std::string& AValue) { FTitle = AValue; }
    // Takes the program's one service object.
    void CreateForm(std::unique_ptr<TService> AService) { FService = std::move(AService); }
    TService* Service() const { return FService.get(); }
    // Installs, removes, or runs the service by the switches; the program's exit status.
    int Run(const std::vector<std::string>& AArguments);
    // Destroys the service object (its destroy handler runs).
    void Release() { FService.reset(); }

private:
    std::string FTitle;
    std::unique_ptr<TService> FService;
};

// The host backend: one for Windows, one for Linux.
namespace servicehost {
// The outcome of an install or uninstall (AVerb "install" or "uninstall"):
// with AErrorText the error message (also when silent), else the success
// message unless silent. Returns the exit status.
int ReportResult(TService& AService, bool ASilent, const std::string& AErrorText, const char* AVerb,
                 const char* ASuccess);
// Returns the exit status; messages as the install and uninstall rules say.
int Install(TService& AService, bool ASilent);
int Uninstall(TService& AService, bool ASilent);
// Runs the service until it has stopped; returns the exit status.
int RunService(TService& AService);
// Whether an argument that is none of the program's switches ends the
// program with the usage (Linux), or is let through as the Windows service
// program always did.
bool RefusesUnknownSwitches();
} // namespace servicehost
