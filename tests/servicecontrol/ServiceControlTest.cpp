// The component's own logic (waits, result rules, dependents, errors) against
// an in-process stand-in of the service control manager with a virtual clock.

#include "servicecontrol/ServiceControlU.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace {

// One service as the fake manager keeps it. A query moves State and CheckPoint one entry along the
// AfterRequest script, but only once Requested is set. With {{2, 1}, {4, 0}} the first query after
// a start reports state 2 with checkpoint 1, the second and later ones report 4. With an empty
// script State stays as the test set it.
struct TFakeService {
    std::string DisplayName;
    std::uint32_t State = scm::Stopped;
    std::uint32_t WaitHint = 1000;
    // States (with checkpoints) that successive queries report after a
    // request was accepted; the last one stays.
    std::deque<std::pair<std::uint32_t, std::uint32_t>> AfterRequest;
    std::uint32_t CheckPoint = 0;
    // Set by an accepted start or control request and not cleared again, so a script given later
    // to the same service takes effect at its next query.
    bool Requested = false;
    bool AcceptsPause = false;
    bool StopFails = false;
    // Keys into TFakeManager::Services. EnumDependents looks them up with at(), so a name without
    // its own entry throws.
    std::vector<std::string> Dependents;
};

TFakeService Make(const std::string& ADisplayName, std::uint32_t AState,
                  std::deque<std::pair<std::uint32_t, std::uint32_t>> AAfterRequest = {}) {
    TFakeService service;
    service.DisplayName = ADisplayName;
    service.State = AState;
    service.AfterRequest = std::move(AAfterRequest);
    return service;
}

// Holds the services, the call log and the clock that its handles share. The handles refer back to
// this object, so it must outlive them; the tests declare it before the TNTServiceControl that
// gets its address.
class TFakeManager : public TServiceControlManager {
public:
    std::map<std::string, TFakeService> Services;
    bool ManagerOpens = true;
    bool EnumFails = false;
    // Milliseconds, moved on only by Sleep, so a wait that runs into its time limit takes no real
    // time.
    std::uint64_t Now = 0;
    std::vector<std::string> Calls; // in order: what was asked of the manager
    // Manager and service handles together: constructors add one, destructors take one off, so 0
    // after an operation means that nothing was left open.
    int OpenHandles = 0;
    TFailureActionsRecord LastActions;
    TServiceCreateRecord LastCreate;

    std::unique_ptr<TServiceManagerHandle> Open(const std::string&, std::uint32_t AAccess) override;
    void Sleep(std::uint32_t AMilliseconds) override {
        Now += AMilliseconds;
        Calls.push_back("sleep " + std::to_string(AMilliseconds));
    }
    std::uint64_t NowMs() override { return Now; }
    // The text carries the code, so a test can tie an exception's message to its error code.
    std::string ErrorText(std::uint32_t ACode) override { return "text of " + std::to_string(ACode); }
};

class TFakeServiceHandle : public TServiceHandle {
public:
    TFakeServiceHandle(TFakeManager& AManager, std::string AName)
        : FManager(AManager), FName(std::move(AName)) {
        ++FManager.OpenHandles;
    }
    ~TFakeServiceHandle() override {
        --FManager.OpenHandles;
        FManager.Calls.push_back("close service " + FName);
    }
    // Looks the name up at each call instead of holding a reference. OpenNamedService creates a
    // handle only for a name that has an entry.
    TFakeService& Service() { return FManager.Services.at(FName); }

    bool Start(std::uint32_t& AError) override {
        FManager.Calls.push_back("start " + FName);
        // Every state but stopped refuses the start, the pending and paused ones too, and leaves
        // Requested as it was.
        if (Service().State != scm::Stopped) {
            AError = 1056; // already running
            return false;
        }
        Service().Requested = true;
        return true;
    }
    // The status handed back is the one before the request takes effect, since only QueryStatus
    // moves the script on: an accepted stop of a running service still reports 4 here, and the
    // next query gives the first scripted state.
    bool Control(std::uint32_t ACode, TServiceStatusRecord& AStatus, bool& AStatusFilled,
                 std::uint32_t& AError) override {
        FManager.Calls.push_back("control " + std::to_string(ACode) + " " + FName);
        TFakeService& s = Service();
        AStatusFilled = false;
        // This refusal leaves AStatusFilled false, unlike the refused stop below, which does hand
        // back the current state.
        if ((ACode == scm::ControlPause || ACode == scm::ControlContinue) && !s.AcceptsPause) {
            AError = 1052; // invalid control
            return false;
        }
        // A stopped service gives 1062 and StopFails gives 1061; when both hold, StopFails decides
        // the code.
        if (ACode == scm::ControlStop && (s.State == scm::Stopped || s.StopFails)) {
            AError = s.StopFails ? 1061 : 1062; // cannot accept / not active
            AStatusFilled = true;
            AStatus = {s.State, s.CheckPoint, s.WaitHint};
            return false;
        }
        Service().Requested = true;
        AStatusFilled = true;
        AStatus = {s.State, s.CheckPoint, s.WaitHint};
        return true;
    }
    bool QueryStatus(TServiceStatusRecord& AStatus) override {
        FManager.Calls.push_back("query " + FName);
        // Moves on before reading, so the first query after a request already shows the first
        // scripted state.
        Advance();
        TFakeService& s = Service();
        AStatus = {s.State, s.CheckPoint, s.WaitHint};
        return true;
    }
    bool EnumDependents(std::vector<TServiceEntry>& AList, std::uint32_t&) override {
        for (const std::string& name : Service().Dependents)
            AList.push_back({name, FManager.Services.at(name).DisplayName});
        return true;
    }
    // Fails in every case, which takes Uninstall of an existing service to its error path.
    bool Delete(std::uint32_t& AError, std::string&) override {
        AError = 1072; // marked for deletion
        return false;
    }
    bool ChangeFailureActions(const TFailureActionsRecord& AActions) override {
        FManager.LastActions = AActions;
        return true;
    }

private:
    void Advance(bool ARequest = false) {
        TFakeService& s = Service();
        s.Requested = s.Requested || ARequest;
        if (!s.Requested || s.AfterRequest.empty())
            return;
        s.State = s.AfterRequest.front().first;
        s.CheckPoint = s.AfterRequest.front().second;
        // The last entry is kept, so its state is reported however often the caller asks. A script
        // of the single entry {2, 1} therefore stays pending for good.
        if (s.AfterRequest.size() > 1)
            s.AfterRequest.pop_front();
    }
    TFakeManager& FManager;
    std::string FName;
};

class TFakeManagerHandle : public TServiceManagerHandle {
public:
    explicit TFakeManagerHandle(TFakeManager& AManager) : FManager(AManager) { ++FManager.OpenHandles; }
    ~TFakeManagerHandle() override {
        --FManager.OpenHandles;
        FManager.Calls.push_back("close manager");
    }
    std::unique_ptr<TServiceHandle> OpenNamedService(const std::string& AName,
                                                     std::uint32_t AAccess) override {
        // Logged before the lookup, so an attempt to open a missing service shows in Calls as
        // well.
        FManager.Calls.push_back("open " + AName + " " + std::to_string(AAccess));
        if (!FManager.Services.count(AName))
            return nullptr;
        return std::make_unique<TFakeServiceHandle>(FManager, AName);
    }
    bool CreateNamedService(const TServiceCreateRecord& ARecord, std::uint32_t& AError, std::string&) override {
        // Recorded before the check for an existing name, so LastCreate also holds a refused
        // request.
        FManager.LastCreate = ARecord;
        if (FManager.Services.count(ARecord.Name)) {
            AError = 1073; // exists
            return false;
        }
        // The subscript creates the entry, which starts out stopped through the default of State.
        FManager.Services[ARecord.Name].DisplayName = ARecord.DisplayName;
        return true;
    }
    bool EnumServices(std::vector<std::string>& ANames) override {
        // Leaves before ANames is touched, so a list that changes after this failure was changed
        // by the component.
        if (FManager.EnumFails)
            return false;
        for (const auto& [name, service] : FManager.Services)
            ANames.push_back(name);
        return true;
    }

private:
    TFakeManager& FManager;
};

// Defined down here because make_unique needs the complete TFakeManagerHandle, which itself uses
// the members of TFakeManager. The attempt is logged even when the result is null.
std::unique_ptr<TServiceManagerHandle> TFakeManager::Open(const std::string&, std::uint32_t AAccess) {
    Calls.push_back("open manager " + std::to_string(AAccess));
    return ManagerOpens ? std::make_unique<TFakeManagerHandle>(*this) : nullptr;
}

int Sleeps(const std::vector<std::string>& ACalls) {
    int count = 0;
    // With position 0, rfind matches only at the start of an entry, so a service name containing
    // "sleep" does not count. The comparison adds 0 or 1.
    for (const std::string& call : ACalls)
        count += call.rfind("sleep", 0) == 0;
    return count;
}

using S = std::pair<std::uint32_t, std::uint32_t>;

} // namespace

// The result follows the state reached, not the answer to the request: a start refused with 1056
// is true because the service runs, a stop refused with 1062 is true because it is stopped. In the
// first case the queries give {2, 1}, {2, 2} and {4, 0}, with a sleep after each pending one, so
// 2. A checkpoint falling from 5 to 3 ends the wait after one sleep, and a pending state that
// never changes ends it after 120.
TEST(ServiceControl, StartAndStopWaitsAndResults) {
    struct {
        const char* What;
        bool Stop;
        std::uint32_t Initial;
        std::deque<S> AfterRequest;
        bool StopFails;
        bool Result;
        int Sleeps;
    } cases[] = {
        {"start, pending twice", false, scm::Stopped, {{2, 1}, {2, 2}, {4, 0}}, false, true, 2},
        {"start of a running service", false, scm::Running, {}, false, true, 0},
        {"stops while starting", false, scm::Stopped, {{2, 1}, {1, 0}}, false, false, 1},
        {"checkpoint falls", false, scm::Stopped, {{2, 5}, {2, 3}}, false, false, 1},
        {"never settles: time limit", false, scm::Stopped, {{2, 1}}, false, false, 120},
        {"stop", true, scm::Running, {{3, 1}, {1, 0}}, false, true, 1},
        {"stop of a stopped service", true, scm::Stopped, {}, false, true, 0},
        {"stop refused: runs again", true, scm::Running, {{3, 1}, {4, 0}}, false, false, 1},
        {"stop request refused", true, scm::Running, {}, true, false, 0},
    };
    for (const auto& c : cases) {
        TFakeManager manager;
        TFakeService& service = manager.Services["Svc"];
        service.State = c.Initial;
        service.AfterRequest = c.AfterRequest;
        service.StopFails = c.StopFails;
        TNTServiceControl control(&manager);
        control.SetServiceName("Svc");
        // Drops whatever the setup logged, so the sleeps counted below belong to the one
        // operation.
        manager.Calls.clear();
        EXPECT_EQ(c.Stop ? control.Stop() : control.Start(), c.Result) << c.What;
        EXPECT_EQ(Sleeps(manager.Calls), c.Sleeps) << c.What;
        EXPECT_EQ(manager.OpenHandles, 0) << c.What;
    }
}

TEST(ServiceControl, StatusOfEveryStateAndOfAMissingService) {
    // Only stopped and unknown count as not running; a service that is still stopping counts as
    // running. State 9 has no status of its own and becomes svUnknown.
    struct {
        std::uint32_t State;
        TNTServiceStatus Status;
        const char* Text;
        bool Running;
    } cases[] = {
        {1, svStopped, "STOPPED", false},
        {4, svRunning, "RUNNING", true},
        {7, svPaused, "PAUSED", true},
        {2, svStartPending, "START/PENDING", true},
        {3, svStopPending, "STOP/PENDING", true},
        {5, svContinuePending, "CONTINUE/PENDING", true},
        {6, svPausePending, "PAUSE/PENDING", true},
        {9, svUnknown, "UNKNOWN", false},
    };
    for (const auto& c : cases) {
        TFakeManager manager;
        manager.Services["Svc"].State = c.State;
        TNTServiceControl control(&manager);
        control.SetServiceName("Svc");
        EXPECT_EQ(control.NTServiceStatus(), c.Status);
        EXPECT_EQ(control.Status(), c.Text);
        EXPECT_EQ(control.IsRunning(), c.Running) << c.Text;
    }

    // A service that cannot be opened raises nothing: the operations return false and the status
    // is UNKNOWN, the same as when the manager itself does not open.
    TFakeManager manager;
    TNTServiceControl missing(&manager);
    missing.SetServiceName("Nope");
    EXPECT_EQ(missing.Status(), "UNKNOWN");
    EXPECT_FALSE(missing.IsRunning());
    EXPECT_FALSE(missing.IsInstalled());
    EXPECT_FALSE(missing.Start());
    EXPECT_FALSE(missing.Stop());
    EXPECT_FALSE(missing.Uninstall());
    manager.ManagerOpens = false;
    EXPECT_EQ(missing.Status(), "UNKNOWN");
}

TEST(ServiceControl, HandlesAreClosedServiceFirstWithTheRightsOfEachOperation) {
    TFakeManager manager;
    manager.Services["Svc"].State = scm::Stopped;
    manager.Services["Svc"].AfterRequest = {{4, 0}};
    TNTServiceControl control(&manager);
    control.SetServiceName("Svc");
    manager.Calls.clear();
    EXPECT_TRUE(control.Start());
    // The number after "open" is the requested access mask in decimal. Start asks for 20 on the
    // service, the later status query only for 4. The service handle closes before the manager
    // handle it came from, and the result is read through a second pair of handles.
    const std::vector<std::string> expected = {
        "open manager 1", "open Svc 20", "start Svc", "query Svc", "close service Svc", "close manager",
        // the fresh status query that gives the result
        "open manager 1", "open Svc 4", "query Svc", "close service Svc", "close manager"};
    EXPECT_EQ(manager.Calls, expected);
}

TEST(ServiceControl, DependentsStartAfterAndStopBeforeTheService) {
    TFakeManager manager;
    manager.Services["Svc"] = Make("Main", scm::Stopped, {{4, 0}});
    manager.Services["Svc"].Dependents = {"DepA", "DepB"};
    manager.Services["DepA"] = Make("Dependent A", scm::Stopped, {{4, 0}});
    manager.Services["DepB"] = Make("Dependent B", scm::Stopped, {{4, 0}});
    TNTServiceControl control(&manager);
    control.SetServiceName("Svc");
    control.SetStartDependencies(true);
    control.SetStopDependencies(true);

    // The old entry must be gone afterwards: the list is replaced, not extended. Each new entry is
    // the service name, "=" and the display name.
    std::vector<std::string> dependencies{"old entry"};
    EXPECT_TRUE(control.GetDependencies(dependencies));
    EXPECT_EQ(dependencies, (std::vector<std::string>{"DepA=Dependent A", "DepB=Dependent B"}));

    manager.Calls.clear();
    EXPECT_TRUE(control.Start());
    std::vector<std::string> starts;
    for (const std::string& call : manager.Calls)
        if (call.rfind("start ", 0) == 0)
            starts.push_back(call);
    EXPECT_EQ(starts, (std::vector<std::string>{"start Svc", "start DepA", "start DepB"}));

    // The start scripts end in state 4, so each service needs a new one that ends in 1 before the
    // stop.
    for (auto* name : {"Svc", "DepA", "DepB"})
        manager.Services[name].AfterRequest = {{1, 0}};
    manager.Services["DepA"].StopFails = true; // ignored: the result is the service's own
    manager.Calls.clear();
    EXPECT_TRUE(control.Stop());
    // DepA belongs in this list although it refuses, because Control logs the request before it
    // decides. The trailing space in the prefix keeps out other control codes that begin with 1.
    std::vector<std::string> stops;
    for (const std::string& call : manager.Calls)
        if (call.rfind("control 1 ", 0) == 0)
            stops.push_back(call);
    EXPECT_EQ(stops, (std::vector<std::string>{"control 1 DepA", "control 1 DepB", "control 1 Svc"}));
}

TEST(ServiceControl, DependentsAreLeftAloneWhenTheServiceDoesNotStart) {
    TFakeManager manager;
    // The service goes from start pending back to stopped, so its start fails after the request
    // itself was accepted.
    manager.Services["Svc"] = Make("Main", scm::Stopped, {{2, 1}, {1, 0}});
    manager.Services["Svc"].Dependents = {"Dep"};
    manager.Services["Dep"] = Make("Dependent", scm::Stopped);
    TNTServiceControl control(&manager);
    control.SetServiceName("Svc");
    control.SetStartDependencies(true);
    EXPECT_FALSE(control.Start());
    // EnumDependents writes no log entry, so this proves that the dependent was neither opened nor
    // asked, not that the list of dependents was left unread.
    for (const std::string& call : manager.Calls)
        EXPECT_EQ(call.find("Dep"), std::string::npos) << call;
}

TEST(ServiceControl, TheFourPlacesThatRaiseTheSystemError) {
    TFakeManager manager;
    manager.Services["Svc"].State = scm::Running;
    TNTServiceControl control(&manager);
    control.SetServiceName("Svc");
    // The unary plus turns each lambda into a plain function pointer; as closures they would have
    // four different types and the braced list would not compile. Pause and Resume fail with 1052
    // because AcceptsPause is false, Uninstall with 1072 from Delete, and Install with 1073
    // because Svc exists.
    for (const auto& call :
         {+[](TNTServiceControl& c) { c.Pause(); }, +[](TNTServiceControl& c) { c.Resume(); },
          +[](TNTServiceControl& c) { c.Uninstall(); },
          +[](TNTServiceControl& c) { c.Install("Svc", "x.exe", "", "", false); }}) {
        try {
            call(control);
            ADD_FAILURE() << "nothing raised";
        } catch (const EOSError& e) {
            EXPECT_NE(std::string(e.what()).find("text of " + std::to_string(e.ErrorCode())),
                      std::string::npos);
        }
        // The handles must be closed on the way out of an exception too.
        EXPECT_EQ(manager.OpenHandles, 0);
    }
}

TEST(ServiceControl, PauseAndResumeWaitForTheirState) {
    TFakeManager manager;
    TFakeService& service = manager.Services["Svc"];
    service.State = scm::Running;
    service.AcceptsPause = true;
    // Pause has to wait through 6 (pause pending) until 7 (paused); the second script does the
    // same for Resume with 5 and 4.
    service.AfterRequest = {{6, 1}, {7, 0}};
    TNTServiceControl control(&manager);
    control.SetServiceName("Svc");
    EXPECT_TRUE(control.Pause());
    EXPECT_TRUE(control.IsRunning()); // paused counts as running
    service.AfterRequest = {{5, 1}, {4, 0}};
    EXPECT_TRUE(control.Resume());
}

TEST(ServiceControl, InstallChoosesTheAccount) {
    // An account of blanks only counts as none, and an interactive service drops the account even
    // when one is given: its type is 0x110, that is 0x10 plus 0x100. An account that is used goes
    // to the manager with its blanks.
    struct {
        std::string Account;
        bool Interactive;
        std::uint32_t Type;
        bool HasAccount;
    } cases[] = {
        {" .\\user ", false, 0x10, true},
        {"   ", false, 0x10, false},
        {".\\user", true, 0x110, false},
    };
    for (const auto& c : cases) {
        TFakeManager manager;
        TNTServiceControl control(&manager);
        control.SetServiceName("New");
        EXPECT_TRUE(control.Install("New Service", "C:\\a b\\x.exe", c.Account, "secret", c.Interactive));
        EXPECT_EQ(manager.LastCreate.ServiceType, c.Type);
        EXPECT_EQ(manager.LastCreate.HasAccount, c.HasAccount);
        if (c.HasAccount) {
            EXPECT_EQ(manager.LastCreate.Account, c.Account); // not trimmed
            EXPECT_EQ(manager.LastCreate.Password, "secret");
        }
        EXPECT_EQ(manager.LastCreate.BinaryPath, "C:\\a b\\x.exe"); // not quoted
        EXPECT_EQ(manager.LastCreate.StartType, scm::AutoStart);
    }
}

TEST(ServiceControl, ListsAndFailureActions) {
    TFakeManager manager;
    manager.Services["A"];
    manager.Services["B"];
    TNTServiceControl control(&manager);
    control.SetServiceName("A");
    std::vector<std::string> list{"kept"};
    EXPECT_TRUE(control.GetServiceList(list));
    EXPECT_EQ(list, (std::vector<std::string>{"A", "B"}));
    manager.EnumFails = true;
    // A failed listing must leave the caller's list as it was, while the successful one above
    // replaced it.
    list = {"kept"};
    EXPECT_FALSE(control.GetServiceList(list));
    EXPECT_EQ(list, std::vector<std::string>{"kept"});

    EXPECT_TRUE(
        control.SetServiceFailureActions(sfaRestart, 1000, sfaRunCommand, 2000, sfaReboot, 3000, 86400, ""));
    EXPECT_EQ(manager.LastActions.ResetPeriod, 86400u);
    EXPECT_EQ(manager.LastActions.Command, "");
    // Each pair is the action's code and its delay. The codes do not follow the order of the
    // arguments: restart is 1, run command 3 and reboot 2.
    EXPECT_EQ(manager.LastActions.Actions[0], S(1, 1000));
    EXPECT_EQ(manager.LastActions.Actions[1], S(3, 2000));
    EXPECT_EQ(manager.LastActions.Actions[2], S(2, 3000));
    // For a missing service this returns false, where Pause or Install raise their errors.
    control.SetServiceName("Missing");
    EXPECT_FALSE(control.SetServiceFailureActions(sfaNone, 0, sfaNone, 0, sfaNone, 0, 0, ""));
}
