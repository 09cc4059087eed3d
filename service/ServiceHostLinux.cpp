// The service host on Linux: systemd runs the program in the foreground as a
// Type=notify service. The main thread runs the queue of calls to the main
// thread (UDP reflectors hand every datagram to it), a signal thread turns
// SIGTERM and SIGINT into stop requests and SIGHUP into the request to read
// the settings again, and the service thread runs the service's handlers one
// request at a time.
//
// The exit status and the notifications tell systemd the truth (daemon(7)):
// nothing to start is a clean stop (ready, then stopping, status 0, so the
// unit ends inactive rather than failed); a failure on start ends the program
// at once with the service-specific code (78, EX_CONFIG, for a broken settings
// file, which the unit keeps from restarting; 1 otherwise) and a stop that
// fails (systemd cannot take a stopping service back to running) with status
// 1, so the unit is failed and Restart= can act.

#include "platform/MainThread.h"
#include "platform/Sockets.h"
#include "platform/SystemServices.h"
#include "service/ServiceFramework.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <string>
#include <thread>
#include <time.h>

namespace servicehost {

namespace {

// How long to wait for systemd to read what was sent so far.
constexpr std::uint64_t BarrierTimeoutUs = 5 * 1000 * 1000;

// A status report that cannot be sent goes to the event log; the service goes on.
void Notify(TService& AService, const char* AState) {
    const int rc = sd_notify(0, AState);
    if (rc < 0)
        AService.LogMessage(platform::SystemErrorText(-rc));
}

void Notify(TService& AService, TCurrentStatus AStatus) {
    switch (AStatus) {
    case csRunning:
        Notify(AService, "READY=1\nSTATUS=Running");
        break;
    case csStopPending:
        Notify(AService, "STOPPING=1\nSTATUS=Stopping");
        break;
    case csStartPending:
        Notify(AService, "STATUS=Starting");
        break;
    default:
        break;
    }
}

// The exit status of a run; nothing started is reported as started and
// stopping at once, which systemd records as a clean stop. After a stop
// request (a stop job of systemd's, which ended the start early) there is
// nothing to report: systemd is already stopping the unit.
int EndOfRun(TService& AService, TRunOutcome AOutcome, bool AStopRequested) {
    switch (AOutcome) {
    case roNothingStarted:
        if (AStopRequested)
            return 0;
        // Two messages, each read by systemd before the next (the barrier):
        // in one, STOPPING=1 would win and READY=1 be lost.
        Notify(AService, "READY=1\nSTATUS=No reflector started");
        sd_notify_barrier(0, BarrierTimeoutUs);
        Notify(AService, "STOPPING=1");
        sd_notify_barrier(0, BarrierTimeoutUs);
        return 0;
    case roStopped:
        return 0;
    case roStartFailed:
        return AService.ErrCode();
    default:
        return 1;
    }
}

} // namespace

int Install(TService& AService, bool ASilent) {
    const platform::TUnitResult result = platform::InstallServiceUnit(
        {AService.Name(), AService.DisplayName(), platform::ExecutablePath(), std::string()});
    return ReportResult(AService, ASilent, result.Text, "install", "Service installed successfully");
}

int Uninstall(TService& AService, bool ASilent) {
    const platform::TUnitResult result = platform::UninstallServiceUnit(AService.Name());
    return ReportResult(AService, ASilent, result.Text, "uninstall", "Service uninstalled successfully");
}

int RunService(TService& AService) {
    platform::RaiseOpenFileLimit();
    // Blocked before any thread exists, so every thread inherits the mask and
    // only the signal thread ever receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // Left to its default, SIGHUP would end the service as a clean exit.
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::atomic<bool> ending{false};
    std::atomic<bool> stopRequested{false};
    std::thread signalThread([&] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0 || ending)
                return;
            if (signal == SIGHUP) {
                AService.GetServiceController()(scm::ControlParamChange);
                continue;
            }
            stopRequested = true;
            AService.GetServiceController()(scm::ControlStop);
        }
    });

    // systemd holds "systemctl reload" until READY=1 follows RELOADING=1,
    // which carries the time of the request (sd_notify(3)).
    AService.SetReloadReporter([&AService](bool AReloading) {
        if (!AReloading) {
            Notify(AService, "READY=1");
            return;
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        const std::uint64_t usec = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                   static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
        Notify(AService, ("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec)).c_str());
    });
    AService.SetStatusTextReporter(
        [&AService](const std::string& AText) { Notify(AService, ("STATUS=" + AText).c_str()); });
    bool ended = false; // read and written on the main thread only
    TRunOutcome outcome = roStopped;
    std::thread serviceThread([&] {
        outcome = AService.RunServiceThread(
            [&AService](TCurrentStatus AStatus, bool) { Notify(AService, AStatus); }, true);
        platform::Synchronize([&] { ended = true; });
    });
    while (!ended)
        platform::CheckSynchronize(1000);
    serviceThread.join();

    ending = true;
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    return EndOfRun(AService, outcome, stopRequested);
}

bool RefusesUnknownSwitches() {
    // A mistyped switch would otherwise run the service on the live settings.
    return true;
}

} // namespace servicehost
