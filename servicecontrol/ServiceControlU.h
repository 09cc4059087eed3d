#pragma once
// The service control component: reads the state of one named service on one
// machine, starts and stops it (optionally with the services that depend on
// it), pauses and resumes it, installs and uninstalls it, sets its failure
// actions, and lists services. Every operation opens the manager and the
// service afresh and closes both (service first) before it returns.
//
// The component talks to a service control manager through the interface
// below, which follows the Windows service control manager call for call:
// the Windows backend is a thin layer over it; the Linux backend maps it onto
// systemd's D-Bus interface (ServiceManagerSystemd.cpp tells how); tests
// use an in-process stand-in.

#include "platform/ServiceCodes.h"

#include <array>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

enum TNTServiceStatus {
    svStopped,
    svRunning,
    svPaused,
    svStartPending,
    svStopPending,
    svContinuePending,
    svPausePending,
    svUnknown
};

enum TNTServiceFailureAction { sfaNone, sfaRestart, sfaReboot, sfaRunCommand };

// The platform's operating-system error: the system error code and its text.
class EOSError : public std::runtime_error {
public:
    EOSError(std::uint32_t ACode, const std::string& AText);
    std::uint32_t ErrorCode() const { return FErrorCode; }

private:
    std::uint32_t FErrorCode;
};

struct TServiceStatusRecord {
    std::uint32_t CurrentState = 0;
    std::uint32_t CheckPoint = 0;
    std::uint32_t WaitHint = 0;
};

struct TServiceEntry {
    std::string Name;
    std::string DisplayName;
};

struct TServiceCreateRecord {
    std::string Name;
    std::string DisplayName;
    std::uint32_t ServiceType = scm::OwnProcess;
    std::uint32_t StartType = scm::AutoStart;
    std::uint32_t ErrorControl = scm::ErrorNormal;
    std::string BinaryPath;
    bool HasAccount = false; // false: local system, no account name or password
    std::string Account;
    std::string Password;
};

struct TFailureActionsRecord {
    std::uint32_t ResetPeriod = 0;
    std::string Command;
    std::array<std::pair<std::uint32_t, std::uint32_t>, 3> Actions{}; // (SC_ACTION type, delay ms)
};

// An open service. Failures give false with the system error code in AError;
// where an AErrorText is offered, a text filled in there replaces the
// system's text for the code (the reason for a refusal of the backend's own).
class TServiceHandle {
public:
    virtual ~TServiceHandle() = default;
    virtual bool Start(std::uint32_t& AError) = 0;
    // AStatusFilled tells whether AStatus holds the manager's answer (it does
    // also for some refusals, such as stopping a service that is not active).
    virtual bool Control(std::uint32_t ACode, TServiceStatusRecord& AStatus, bool& AStatusFilled,
                         std::uint32_t& AError) = 0;
    virtual bool QueryStatus(TServiceStatusRecord& AStatus) = 0;
    // The services that depend on this one, in all states, in the manager's order.
    virtual bool EnumDependents(std::vector<TServiceEntry>& AList, std::uint32_t& AError) = 0;
    virtual bool Delete(std::uint32_t& AError, std::string& AErrorText) = 0;
    virtual bool ChangeFailureActions(const TFailureActionsRecord& AActions) = 0;
};

// An open service control manager.
class TServiceManagerHandle {
public:
    virtual ~TServiceManagerHandle() = default;
    virtual std::unique_ptr<TServiceHandle> OpenNamedService(const std::string& AName,
                                                             std::uint32_t AAccess) = 0;
    virtual bool CreateNamedService(const TServiceCreateRecord& ARecord, std::uint32_t& AError,
                                    std::string& AErrorText) = 0;
    // Names of every Win32 service and driver, all states.
    virtual bool EnumServices(std::vector<std::string>& ANames) = 0;
};

class TServiceControlManager {
public:
    virtual ~TServiceControlManager() = default;
    // AMachine empty: the local machine. Null when it cannot be opened.
    virtual std::unique_ptr<TServiceManagerHandle> Open(const std::string& AMachine,
                                                        std::uint32_t AAccess) = 0;
    virtual void Sleep(std::uint32_t AMilliseconds) = 0;
    virtual std::uint64_t NowMs() = 0;
    virtual std::string ErrorText(std::uint32_t ACode) = 0;
};

// The system's manager: the Windows service control manager, or systemd.
TServiceControlManager& SystemServiceControlManager();

class TNTServiceControl {
public:
    // A wait for a state ends when the state is reached, when a status query
    // fails, or when the checkpoint falls; it also gives up when the service settles in a steady state other
    // than the one waited for (it stopped while starting, or refused a stop and runs again), and after
    // WaitLimitMs in all: the configuration window waits on its user interface thread, and a service that
    // neither settles nor stops counting must not hold it for ever. Two minutes exceed the start or stop time
    // of any healthy service.
    static constexpr std::uint64_t WaitLimitMs = 120000;

    explicit TNTServiceControl(TServiceControlManager* AManager = nullptr);

    const std::string& ServiceName() const { return FServiceName; }
    // Stores the name and queries the status at once.
    void SetServiceName(const std::string& AValue);
    const std::string& MachineName() const { return FMachineName; }
    void SetMachineName(const std::string& AValue) { FMachineName = AValue; }
    TNTServiceStatus NTServiceStatus();
    std::string Status();
    bool StopDependencies() const { return FStopDependencies; }
    void SetStopDependencies(bool AValue) { FStopDependencies = AValue; }
    bool StartDependencies() const { return FStartDependencies; }
    void SetStartDependencies(bool AValue) { FStartDependencies = AValue; }

    bool Start();
    bool Stop();
    bool Pause();
    bool Resume();
    bool IsInstalled();
    bool IsRunning();
    bool Install(const std::string& ADisplayName, const std::string& AFileName,
                 const std::string& AServiceStartName, const std::string& AServicePassword,
                 bool AInteractiveService);
    bool Uninstall();
    bool GetServiceList(std::vector<std::string>& AServiceList);
    bool GetDependencies(std::vector<std::string>& AList);
    bool SetServiceFailureActions(TNTServiceFailureAction Action1, std::uint32_t Action1Delay,
                                  TNTServiceFailureAction Action2, std::uint32_t Action2Delay,
                                  TNTServiceFailureAction Action3, std::uint32_t Action3Delay,
                                  std::uint32_t AResetPeriod, const std::string& ACommand);

    static const char* StatusText(TNTServiceStatus AStatus);

private:
    void QueryStatus();
    bool StartNamedService(const std::string& AMachineName, const std::string& AServiceName);
    bool StopNamedService(const std::string& AMachineName, const std::string& AServiceName);
    bool ListDependentServices(const std::string& AMachineName, const std::string& AServiceName,
                               std::vector<std::string>& AList);
    bool PauseOrResume(std::uint32_t ACode, std::uint32_t ATarget);
    void WaitForState(TServiceHandle& AService, TServiceStatusRecord& AStatus, std::uint32_t ATarget);
    // AText empty: the system's text for ACode.
    [[noreturn]] void RaiseOSError(std::uint32_t ACode, const std::string& AText = std::string());

    TServiceControlManager& FManager;
    std::string FMachineName;
    std::string FServiceName;
    TNTServiceStatus FNTServiceStatus = svUnknown;
    bool FStopDependencies = false;
    bool FStartDependencies = false;
};
