// The service host on Linux: systemd runs the program in the foreground as a
// Type=notify service. The main thread runs the queue of calls to the main
// thread (UDP reflectors hand every datagram to it), a signal thread turns
// SIGTERM and SIGINT into stop requests, and the service thread runs the
// service's start and stop handlers one request at a time.

#include "platform/MainThread.h"
#include "platform/Sockets.h"
#include "platform/SystemServices.h"
#include "service/ServiceFramework.h"

#include <atomic>
#include <csignal>
#include <pthread.h>
#include <systemd/sd-daemon.h>
#include <thread>

namespace servicehost {

namespace {

void Notify(TCurrentStatus AStatus) {
    switch (AStatus) {
    case csRunning:
        sd_notify(0, "READY=1\nSTATUS=Running");
        break;
    case csStopPending:
        sd_notify(0, "STOPPING=1\nSTATUS=Stopping");
        break;
    case csStartPending:
        sd_notify(0, "STATUS=Starting");
        break;
    default:
        break;
    }
}

} // namespace

int Install(TService& AService, bool ASilent) {
    const int code =
        platform::InstallServiceUnit(AService.Name(), AService.DisplayName(), platform::ExecutablePath());
    return ReportResult(AService, ASilent, code ? platform::SocketErrorText(code) : std::string(), "install",
                        "Service installed successfully");
}

int Uninstall(TService& AService, bool ASilent) {
    const int code = platform::UninstallServiceUnit(AService.Name());
    return ReportResult(AService, ASilent, code ? platform::SocketErrorText(code) : std::string(),
                        "uninstall", "Service uninstalled successfully");
}

int RunService(TService& AService) {
    // Blocked before any thread exists, so every thread inherits the mask and
    // only the signal thread ever receives them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::atomic<bool> ending{false};
    std::thread signalThread([&] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0 || ending)
                return;
            AService.GetServiceController()(scm::ControlStop);
        }
    });

    bool ended = false; // read and written on the main thread only
    std::thread serviceThread([&] {
        AService.RunServiceThread([](TCurrentStatus AStatus, bool) { Notify(AStatus); });
        platform::Synchronize([&] { ended = true; });
    });
    while (!ended)
        platform::CheckSynchronize(1000);
    serviceThread.join();

    ending = true;
    pthread_kill(signalThread.native_handle(), SIGTERM);
    signalThread.join();
    return 0;
}

} // namespace servicehost
