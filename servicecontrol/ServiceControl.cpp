/*
 * Controls a service, named by FServiceName on the machine FMachineName, through a
 * TServiceControlManager. Operations open their own manager handle, then a service handle where
 * one is needed, and keep neither afterwards. Start, stop, pause and resume are only requests to
 * the manager, so their code polls in WaitForState and judges by the state that was reached.
 * FNTServiceStatus is a cached answer that QueryStatus rewrites. A handle that cannot be opened
 * gives false or svUnknown, while a refused pause, resume, install or delete is thrown as
 * EOSError.
 */
#include "servicecontrol/ServiceControlU.h"

// Code 5 with the text "Access is denied." reads "System Error.  Code: 5." and, on the next line,
// that text; the number also stays available in FErrorCode.
EOSError::EOSError(std::uint32_t ACode, const std::string& AText)
    : std::runtime_error("System Error.  Code: " + std::to_string(ACode) + ".\r\n" + AText),
      FErrorCode(ACode) {}

namespace {

// A state code outside the seven known ones becomes svUnknown, the same value a failed query
// leaves.
TNTServiceStatus FromState(std::uint32_t AState) {
    switch (AState) {
    case scm::Stopped:
        return svStopped;
    case scm::Running:
        return svRunning;
    case scm::Paused:
        return svPaused;
    case scm::StartPending:
        return svStartPending;
    case scm::StopPending:
        return svStopPending;
    case scm::ContinuePending:
        return svContinuePending;
    case scm::PausePending:
        return svPausePending;
    default:
        return svUnknown;
    }
}

bool IsPending(std::uint32_t AState) {
    return AState == scm::StartPending || AState == scm::StopPending || AState == scm::ContinuePending ||
           AState == scm::PausePending;
}

// The enumerator's number goes to the manager unchanged, so the values of TNTServiceFailureAction
// must stay equal to the manager's action codes.
std::uint32_t ActionType(TNTServiceFailureAction AAction) {
    return static_cast<std::uint32_t>(AAction);
}

// Blank: nothing but characters of code 32 or below.
bool IsBlankName(const std::string& AText) {
    // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be -61 there and pass
    // for a blank. An empty text counts as blank too.
    for (const char c : AText)
        if (static_cast<unsigned char>(c) > 32)
            return false;
    return true;
}

// The name part of a "name=display name" entry.
std::string NamePart(const std::string& AEntry) {
    // Cuts at the first '=', so "abc=x=y" gives "abc"; with no '=' find returns npos and the whole
    // entry is the name.
    return AEntry.substr(0, AEntry.find('='));
}

} // namespace

// A null AManager selects the system's own manager. The clock and the sleep of WaitForState come
// from the chosen manager as well.
TNTServiceControl::TNTServiceControl(TServiceControlManager* AManager)
    : FManager(AManager ? *AManager : SystemServiceControlManager()) {}

const char* TNTServiceControl::StatusText(TNTServiceStatus AStatus) {
    // Indexed by the enumerator's value, so the order here must follow TNTServiceStatus, and a new
    // status needs its text at the same place.
    static const char* const texts[] = {"STOPPED",      "RUNNING",          "PAUSED",        "START/PENDING",
                                        "STOP/PENDING", "CONTINUE/PENDING", "PAUSE/PENDING", "UNKNOWN"};
    return texts[AStatus];
}

void TNTServiceControl::SetServiceName(const std::string& AValue) {
    FServiceName = AValue;
    QueryStatus();
}

TNTServiceStatus TNTServiceControl::NTServiceStatus() {
    QueryStatus();
    return FNTServiceStatus;
}

std::string TNTServiceControl::Status() {
    return StatusText(NTServiceStatus());
}

void TNTServiceControl::QueryStatus() {
    // Set first, so that each way out without an answer (no manager, no service, failed query)
    // leaves svUnknown and not the state of an earlier call.
    FNTServiceStatus = svUnknown;
    auto manager = FManager.Open(FMachineName, scm::ManagerConnect);
    if (!manager)
        return;
    auto service = manager->OpenNamedService(FServiceName, scm::ServiceQueryStatus);
    TServiceStatusRecord status;
    if (service && service->QueryStatus(status))
        FNTServiceStatus = FromState(status.CurrentState);
}

// Polls until the target is reached, a query fails, the service settles in another state, or
// WaitLimitMs has passed. It reports nothing itself: callers look at the state left in AStatus or
// query again.
void TNTServiceControl::WaitForState(TServiceHandle& AService, TServiceStatusRecord& AStatus,
                                     std::uint32_t ATarget) {
    const std::uint64_t deadline = FManager.NowMs() + WaitLimitMs;
    while (AStatus.CurrentState != ATarget) {
        const std::uint32_t checkPoint = AStatus.CheckPoint;
        FManager.Sleep(AStatus.WaitHint);
        // A check point that falls means the pending operation is no longer advancing. It also
        // falls, say from 3 to 0, when a service arrives at its target; leaving here is then
        // right, as AStatus already holds the new state. An unchanged check point does not end the
        // wait.
        if (!AService.QueryStatus(AStatus) || AStatus.CheckPoint < checkPoint)
            break;
        // A settled state other than the target ends the wait early: a service that goes from
        // StartPending to Stopped has failed to start.
        if (!IsPending(AStatus.CurrentState) || FManager.NowMs() >= deadline)
            break;
    }
}

bool TNTServiceControl::StartNamedService(const std::string& AMachineName, const std::string& AServiceName) {
    {
        auto manager = FManager.Open(AMachineName, scm::ManagerConnect);
        auto service =
            manager ? manager->OpenNamedService(AServiceName, scm::ServiceStart | scm::ServiceQueryStatus)
                    : nullptr;
        std::uint32_t error = 0;
        TServiceStatusRecord status;
        if (service && service->Start(error) && service->QueryStatus(status))
            WaitForState(*service, status, scm::Running);
        // The service handle closes here, before the manager's.
        service.reset();
    }
    // Queried whether or not the start was accepted, so when Start asks for its own service and
    // that is already running, the refusal still ends in true.
    QueryStatus();
    return FNTServiceStatus == svRunning;
}

bool TNTServiceControl::StopNamedService(const std::string& AMachineName, const std::string& AServiceName) {
    auto manager = FManager.Open(AMachineName, scm::ManagerConnect);
    if (!manager)
        return false;
    auto service = manager->OpenNamedService(AServiceName, scm::ServiceStop | scm::ServiceQueryStatus);
    if (!service)
        return false;
    TServiceStatusRecord status;
    // Tells whether status holds anything from the manager. Without it, a refused stop that
    // returned no status would be judged by a record nobody filled.
    bool filled = false;
    std::uint32_t error = 0;
    // The status the manager gives back counts even when it refuses the stop
    // (as it does for a service that is not running).
    if (service->Control(scm::ControlStop, status, filled, error) && service->QueryStatus(status)) {
        filled = true;
        WaitForState(*service, status, scm::Stopped);
    }
    return filled && status.CurrentState == scm::Stopped;
}

bool TNTServiceControl::ListDependentServices(const std::string& AMachineName,
                                              const std::string& AServiceName,
                                              std::vector<std::string>& AList) {
    // Cleared before anything can fail, so Start and Stop may ignore the result and simply loop
    // over an empty list.
    AList.clear();
    auto manager = FManager.Open(AMachineName, scm::ManagerConnect);
    if (!manager)
        return false;
    auto service = manager->OpenNamedService(AServiceName, scm::ServiceEnumerateDependents);
    if (!service)
        return false;
    std::vector<TServiceEntry> entries;
    std::uint32_t error = 0;
    if (!service->EnumDependents(entries, error))
        return false;
    for (const TServiceEntry& entry : entries)
        AList.push_back(entry.Name + "=" + entry.DisplayName);
    return true;
}

bool TNTServiceControl::Start() {
    const bool result = StartNamedService(FMachineName, FServiceName);
    // Despite the flag's name, these are the services that depend on this one. They come after it,
    // since they need it running, and are skipped when it did not start.
    if (result && FStartDependencies) {
        std::vector<std::string> dependents;
        ListDependentServices(FMachineName, FServiceName, dependents);
        for (const std::string& entry : dependents) {
            // One dependent's failure neither keeps the others from being tried nor changes the
            // result, which speaks for the main service alone.
            try {
                StartNamedService(FMachineName, NamePart(entry));
            } catch (...) {
            }
        }
    }
    return result;
}

bool TNTServiceControl::Stop() {
    // Dependents go first, because the service manager refuses to stop a service while others that
    // depend on it are running.
    if (FStopDependencies) {
        std::vector<std::string> dependents;
        ListDependentServices(FMachineName, FServiceName, dependents);
        for (const std::string& entry : dependents) {
            try {
                StopNamedService(FMachineName, NamePart(entry));
            } catch (...) {
            }
        }
    }
    return StopNamedService(FMachineName, FServiceName);
}

// Has two ways to fail: false when a handle cannot be opened, the status cannot be read or the
// target is not reached, and EOSError when the manager refuses the control.
bool TNTServiceControl::PauseOrResume(std::uint32_t ACode, std::uint32_t ATarget) {
    auto manager = FManager.Open(FMachineName, scm::ManagerAllAccess);
    if (!manager)
        return false;
    auto service = manager->OpenNamedService(FServiceName, scm::ServiceAllAccess);
    if (!service)
        return false;
    TServiceStatusRecord status;
    bool filled = false;
    std::uint32_t error = 0;
    if (!service->Control(ACode, status, filled, error)) {
        // Closed before the throw, the service ahead of its manager; the code is already kept in
        // error.
        service.reset();
        manager.reset();
        RaiseOSError(error);
    }
    if (!service->QueryStatus(status))
        return false;
    WaitForState(*service, status, ATarget);
    return status.CurrentState == ATarget;
}

bool TNTServiceControl::Pause() {
    return PauseOrResume(scm::ControlPause, scm::Paused);
}

bool TNTServiceControl::Resume() {
    return PauseOrResume(scm::ControlContinue, scm::Running);
}

bool TNTServiceControl::IsInstalled() {
    auto manager = FManager.Open(FMachineName, scm::ManagerConnect);
    // False also when the manager cannot be reached or refuses the query right, so it does not
    // prove that the service is absent.
    return manager && manager->OpenNamedService(FServiceName, scm::ServiceQueryConfig) != nullptr;
}

bool TNTServiceControl::IsRunning() {
    QueryStatus();
    // Paused and pending states count as running: svStopPending gives true until the service has
    // really stopped.
    return FNTServiceStatus != svStopped && FNTServiceStatus != svUnknown;
}

bool TNTServiceControl::Install(const std::string& ADisplayName, const std::string& AFileName,
                                const std::string& AServiceStartName, const std::string& AServicePassword,
                                bool AInteractiveService) {
    auto manager = FManager.Open(FMachineName, scm::ManagerAllAccess);
    if (!manager)
        return false;
    TServiceCreateRecord record;
    record.Name = FServiceName;
    record.DisplayName = ADisplayName;
    record.BinaryPath = AFileName;
    // The interactive case comes first and drops any account given, since Windows allows
    // interactive services only under the LocalSystem account. A blank account name leaves
    // HasAccount as the record sets it, and the password is then not passed on.
    if (AInteractiveService) {
        record.ServiceType = scm::OwnProcess | scm::InteractiveProcess;
    } else if (!IsBlankName(AServiceStartName)) {
        record.HasAccount = true;
        record.Account = AServiceStartName;
        record.Password = AServicePassword;
    }
    std::uint32_t error = 0;
    std::string text;
    if (!manager->CreateNamedService(record, error, text)) {
        manager.reset();
        // The manager's own text is handed on; RaiseOSError looks one up by code only when it is
        // empty.
        RaiseOSError(error, text);
    }
    return true;
}

bool TNTServiceControl::Uninstall() {
    auto manager = FManager.Open(FMachineName, scm::ManagerAllAccess);
    if (!manager)
        return false;
    auto service = manager->OpenNamedService(FServiceName, scm::ServiceAllAccess);
    if (!service)
        return false;
    std::uint32_t error = 0;
    std::string text;
    // No stop is requested beforehand; a caller that wants the service ended calls Stop first.
    if (!service->Delete(error, text)) {
        service.reset();
        manager.reset();
        RaiseOSError(error, text);
    }
    return true;
}

bool TNTServiceControl::GetServiceList(std::vector<std::string>& AServiceList) {
    auto manager = FManager.Open(FMachineName, scm::ManagerAllAccess);
    std::vector<std::string> names;
    if (!manager || !manager->EnumServices(names))
        return false;
    // Replaced only on success: after a failure the caller's list is as it was, unlike in
    // ListDependentServices.
    AServiceList = std::move(names);
    return true;
}

bool TNTServiceControl::GetDependencies(std::vector<std::string>& AList) {
    return ListDependentServices(FMachineName, FServiceName, AList);
}

bool TNTServiceControl::SetServiceFailureActions(TNTServiceFailureAction Action1, std::uint32_t Action1Delay,
                                                 TNTServiceFailureAction Action2, std::uint32_t Action2Delay,
                                                 TNTServiceFailureAction Action3, std::uint32_t Action3Delay,
                                                 std::uint32_t AResetPeriod, const std::string& ACommand) {
    // Every exception becomes false here, so a caller learns that the change failed but not why.
    try {
        auto manager = FManager.Open(FMachineName, scm::ManagerAllAccess);
        if (!manager)
            return false;
        auto service = manager->OpenNamedService(FServiceName, scm::ServiceAllAccess);
        if (!service)
            return false;
        TFailureActionsRecord actions;
        actions.ResetPeriod = AResetPeriod;
        actions.Command = ACommand;
        // The order carries meaning: the first pair answers the first failure, the second the
        // next, the third those after it.
        actions.Actions = {{{ActionType(Action1), Action1Delay},
                            {ActionType(Action2), Action2Delay},
                            {ActionType(Action3), Action3Delay}}};
        return service->ChangeFailureActions(actions);
    } catch (...) {
        return false;
    }
}

// Never returns, so callers need no return after it.
void TNTServiceControl::RaiseOSError(std::uint32_t ACode, const std::string& AText) {
    throw EOSError(ACode, AText.empty() ? FManager.ErrorText(ACode) : AText);
}
