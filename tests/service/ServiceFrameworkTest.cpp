// The service framework's service thread (start, control requests, the
// requests still queued at its end) and the Linux host's exit status.

#include "NetSupport.h"
#include "TestSupport.h"
#include "service/ServiceFramework.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace {

class TTestService;
TTestService* Current = nullptr;

void TestController(std::uint32_t ACode);

// Start and stop as the test says: each stop takes the next result of
// StopResults ("ok", "fail", "raise"; "ok" when none is left).
class TTestService : public TService {
public:
    explicit TTestService(const std::string& AStart = "ok") {
        SetName("TestService");
        Current = this;
        SetOnStart([this, AStart](TService&, bool& AStarted) {
            if (AStart == "raise")
                throw std::runtime_error("no settings");
            if (AStart == "config")
                throw EServiceSpecificError(78, "broken settings");
            AStarted = AStart == "ok";
            Started = AStarted;
        });
        SetOnStop([this](TService&, bool& AStopped) {
            ++Stops;
            std::string result = "ok";
            if (!StopResults.empty()) {
                result = StopResults.front();
                StopResults.pop_front();
            }
            if (result == "raise")
                throw std::runtime_error("stuck");
            AStopped = result == "ok";
        });
    }
    ~TTestService() override { Current = nullptr; }
    TServiceController GetServiceController() override { return &TestController; }

    std::deque<std::string> StopResults;
    std::atomic<int> Stops{0};
    std::atomic<bool> Started{false};
};

void TestController(std::uint32_t ACode) {
    if (Current)
        Current->Controller(ACode);
}

struct TRun {
    TRunOutcome Outcome = roStopped;
    std::vector<TCurrentStatus> Reports;
};

// Runs the service thread with the given control codes queued before it starts.
TRun RunWithQueued(TTestService& AService, const std::vector<std::uint32_t>& ACodes, bool AEndWhenStopFails) {
    for (const std::uint32_t code : ACodes)
        AService.Controller(code);
    TRun run;
    run.Outcome = AService.RunServiceThread(
        [&](TCurrentStatus AStatus, bool) { run.Reports.push_back(AStatus); }, AEndWhenStopFails);
    return run;
}

} // namespace

TEST(ServiceThread, StartOutcomes) {
    const struct {
        const char* Start;
        TRunOutcome Outcome;
        int ErrCode;
    } cases[] = {{"not", roNothingStarted, 0}, {"raise", roStartFailed, 1}, {"config", roStartFailed, 78}};
    for (const auto& c : cases) {
        TTestService service(c.Start);
        const TRun run = RunWithQueued(service, {}, true);
        EXPECT_EQ(run.Outcome, c.Outcome) << c.Start;
        EXPECT_EQ(service.ErrCode(), c.ErrCode) << c.Start;
        EXPECT_EQ(run.Reports, std::vector<TCurrentStatus>{csStartPending}) << c.Start;
    }
}

TEST(ServiceThread, AFailedStopRunsOnOrEndsTheServiceAsTheHostAsks) {
    const struct {
        const char* Failure;
        bool EndWhenStopFails;
        TRunOutcome Outcome;
        std::vector<TCurrentStatus> Reports;
        int Stops;
    } cases[] = {
        // Windows: running again, and the second stop ends it.
        {"fail", false, roStopped, {csStartPending, csRunning, csStopPending, csRunning, csStopPending}, 2},
        {"raise", false, roStopped, {csStartPending, csRunning, csStopPending, csRunning, csStopPending}, 2},
        // systemd: the first failure ends it, the stop still queued is handled
        // without ever reporting running again.
        {"fail", true, roStopFailed, {csStartPending, csRunning, csStopPending, csStopPending}, 2},
        {"raise", true, roStopFailed, {csStartPending, csRunning, csStopPending, csStopPending}, 2},
    };
    for (const auto& c : cases) {
        TTestService service;
        service.StopResults = {c.Failure, "ok"};
        const TRun run = RunWithQueued(service, {scm::ControlStop, scm::ControlStop}, c.EndWhenStopFails);
        EXPECT_EQ(run.Outcome, c.Outcome) << c.Failure << c.EndWhenStopFails;
        EXPECT_EQ(run.Reports, c.Reports) << c.Failure << c.EndWhenStopFails;
        EXPECT_EQ(service.Stops, c.Stops) << c.Failure << c.EndWhenStopFails;
    }
}

TEST(ServiceThread, AParamChangeGoesToItsHandlerAndTheServiceRunsOn) {
    // (handler: none, one that works, one that fails; the reload's reports)
    const struct {
        int Handler;
        std::vector<bool> Reloading;
    } cases[] = {{0, {}}, {1, {true, false}}, {2, {true, false}}};
    for (const auto& c : cases) {
        TTestService service;
        int changes = 0;
        if (c.Handler)
            service.SetOnParamChange([&, failing = c.Handler == 2](TService&) {
                ++changes;
                if (failing)
                    throw std::runtime_error("no");
            });
        std::vector<bool> reloading;
        service.SetReloadReporter([&](bool AReloading) { reloading.push_back(AReloading); });
        EXPECT_EQ(service.AcceptsParamChange(), c.Handler != 0);
        const TRun run = RunWithQueued(service, {scm::ControlParamChange, scm::ControlStop}, true);
        EXPECT_EQ(run.Outcome, roStopped);
        EXPECT_EQ(changes, c.Handler ? 1 : 0);
        EXPECT_EQ(reloading, c.Reloading) << c.Handler;
        EXPECT_EQ(service.Stops, 1);
        // A failed handler reports the state before it again.
        const std::vector<TCurrentStatus> reports =
            c.Handler == 2 ? std::vector<TCurrentStatus>{csStartPending, csRunning, csRunning, csStopPending}
                           : std::vector<TCurrentStatus>{csStartPending, csRunning, csStopPending};
        EXPECT_EQ(run.Reports, reports) << c.Handler;
    }
}

TEST(ServiceThread, RequestsStillQueuedAtTheEndAreHandled) {
    TTestService service;
    const TRun run = RunWithQueued(
        service, {scm::ControlStop, scm::ControlInterrogate, scm::ControlStop, scm::ControlShutdown}, true);
    EXPECT_EQ(run.Outcome, roStopped);
    // The second stop asks the stop handler again; a shutdown reports stop pending.
    EXPECT_EQ(service.Stops, 2);
    EXPECT_EQ(run.Reports, (std::vector<TCurrentStatus>{csStartPending, csRunning, csStopPending, csStopPending,
                                                        csStopPending, csStopPending}));
}

// The status line reaches the system only while the service runs: the line
// set during the start comes right after the running state, a repeated line
// is not sent again, and lines after the stop began stay with the service.
TEST(ServiceThread, TheStatusLineGoesToTheSystemOnlyWhileRunningAndOnlyWhenItChanges) {
    TTestService service;
    std::vector<std::string> events;
    service.SetStatusTextReporter([&](const std::string& AText) { events.push_back("text " + AText); });
    service.SetOnStart([&](TService& ASender, bool& AStarted) {
        ASender.SetStatusText("starting line");
        ASender.SetStatusText("1 of 1 reflector running, 0 connections");
        AStarted = true;
    });
    service.SetOnParamChange([&](TService& ASender) {
        ASender.SetStatusText("1 of 1 reflector running, 0 connections");
        ASender.SetStatusText("1 of 1 reflector running, 5 connections");
    });
    service.SetOnStop([&](TService& ASender, bool& AStopped) {
        ASender.SetStatusText("after the stop began");
        AStopped = true;
    });
    service.Controller(scm::ControlParamChange);
    service.Controller(scm::ControlStop);
    service.RunServiceThread([&](TCurrentStatus AStatus, bool) { events.push_back(std::to_string(AStatus)); },
                             true);
    EXPECT_EQ(events, (std::vector<std::string>{std::to_string(csStartPending), std::to_string(csRunning),
                                                "text 1 of 1 reflector running, 0 connections",
                                                "text 1 of 1 reflector running, 5 connections",
                                                std::to_string(csStopPending)}));
    EXPECT_EQ(service.StatusText(), "after the stop began");
}

#ifndef _WIN32
// The exit status systemd sees: 0 for a stop and for nothing to start, the
// service-specific code for a failure on start (1 when it has none), 1 for a
// stop that failed.
TEST(LinuxServiceHost, ExitStatusOfEachEnding) {
    testsupport::TScopedEnv noSystemd("NOTIFY_SOCKET", "");
    const struct {
        const char* Start;
        const char* Stop;
        int Status;
    } cases[] = {{"ok", "ok", 0}, {"not", "ok", 0}, {"raise", "ok", 1}, {"config", "ok", 78}, {"ok", "fail", 1}, {"ok", "raise", 1}};
    for (const auto& c : cases) {
        TTestService service(c.Start);
        service.StopResults = {c.Stop};
        std::thread stopper([&] {
            if (std::string(c.Start) != "ok")
                return;
            // Stopped after the wait in any case, so the run cannot hang.
            testsupport::WaitFor([&] { return service.Started.load(); });
            service.GetServiceController()(scm::ControlStop);
        });
        EXPECT_EQ(servicehost::RunService(service), c.Status) << c.Start << " " << c.Stop;
        stopper.join();
    }
}
#endif
