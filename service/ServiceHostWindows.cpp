// The service host on Windows: the service control manager starts the program;
// the main thread runs a message loop (which also runs the queue of calls to
// the main thread), a dispatcher thread connects to the manager, the manager's
// service-main thread starts the service thread and waits for it.

#include "platform/MainThread.h"
#include "platform/ServiceHandle.h"
#include "platform/Sockets.h"
#include "platform/SystemServices.h"
#include "platform/TextCodec.h"
#include "service/ServiceFramework.h"

#include <windows.h>

#include <thread>

namespace servicehost {

namespace {

constexpr UINT WakeMessage = WM_APP + 1;

TService* Service = nullptr;
SERVICE_STATUS_HANDLE StatusHandle = nullptr;
DWORD MainThreadId = 0;

std::string SystemText(DWORD ACode) {
    return platform::SystemErrorText(static_cast<int>(ACode)) + " (" + std::to_string(ACode) + ")";
}

// ASpecificCode, when not 0, reports the service-specific error: the manager
// and its recovery actions then see the stop as a failure.
void ReportStatus(TCurrentStatus AStatus, bool AAcceptControls, DWORD ASpecificCode) {
    if (!StatusHandle)
        return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = AStatus;
    status.dwControlsAccepted = 0;
    if (AAcceptControls)
        status.dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN |
                                    (Service->AcceptsParamChange() ? SERVICE_ACCEPT_PARAMCHANGE : 0);
    status.dwWin32ExitCode = ASpecificCode ? ERROR_SERVICE_SPECIFIC_ERROR : 0;
    status.dwServiceSpecificExitCode = ASpecificCode;
    status.dwWaitHint = static_cast<DWORD>(Service->WaitHint());
    if (!SetServiceStatus(StatusHandle, &status))
        Service->LogMessage(SystemText(GetLastError()));
}

void ReportStatus(TCurrentStatus AStatus, bool AAcceptControls) {
    ReportStatus(AStatus, AAcceptControls, 0);
}

void WINAPI ControlHandler(DWORD ACode) {
    Service->GetServiceController()(ACode);
}

void WINAPI ServiceMain(DWORD AArgc, LPWSTR* AArgv) {
    Service->Params().clear();
    for (DWORD i = 1; i < AArgc; ++i)
        Service->Params().push_back(platform::FromWide(AArgv[i]));
    StatusHandle = RegisterServiceCtrlHandlerW(platform::ToWide(Service->Name()).c_str(), &ControlHandler);
    if (!StatusHandle) {
        Service->LogMessage(SystemText(GetLastError()));
        return;
    }
    ReportStatus(csStartPending, false);
    TRunOutcome outcome = roStopped;
    std::thread serviceThread([&outcome] {
        outcome = Service->RunServiceThread(static_cast<void (*)(TCurrentStatus, bool)>(&ReportStatus));
    });
    serviceThread.join();
    // A start that failed is a failure to the manager; nothing to start is not.
    ReportStatus(csStopped, false, outcome == roStartFailed ? static_cast<DWORD>(Service->ErrCode()) : 0);
}

} // namespace

int Install(TService& AService, bool ASilent) {
    platform::TScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        platform::ShowError(AService.Name(), SystemText(GetLastError()));
        return 1;
    }
    std::string path = platform::ExecutablePath();
    if (path.find(' ') != std::string::npos)
        path = "\"" + path + "\"";
    platform::TScHandle service(CreateServiceW(
        manager.Get(), platform::ToWide(AService.Name()).c_str(), platform::ToWide(AService.DisplayName()).c_str(),
        SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
        platform::ToWide(path).c_str(), L"", nullptr, L"\0", nullptr, L""));
    const DWORD error = service ? 0 : GetLastError();
    service.Close();
    manager.Close();
    return ReportResult(AService, ASilent, error ? SystemText(error) : std::string(), "install",
                        "Service installed successfully");
}

int Uninstall(TService& AService, bool ASilent) {
    platform::TScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) {
        platform::ShowError(AService.Name(), SystemText(GetLastError()));
        return 1;
    }
    DWORD error = 0;
    platform::TScHandle service(
        OpenServiceW(manager.Get(), platform::ToWide(AService.Name()).c_str(), SERVICE_ALL_ACCESS));
    if (!service)
        error = GetLastError();
    else if (!DeleteService(service.Get()))
        error = GetLastError();
    service.Close();
    manager.Close();
    return ReportResult(AService, ASilent, error ? SystemText(error) : std::string(), "uninstall",
                        "Service uninstalled successfully");
}

int RunService(TService& AService) {
    Service = &AService;
    MainThreadId = GetCurrentThreadId();
    MSG message;
    // Makes sure the thread has a message queue before anyone posts to it.
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    platform::SetSynchronizeWakeup([] { PostThreadMessageW(MainThreadId, WakeMessage, 0, 0); });

    std::thread dispatcher([&AService] {
        std::wstring name = platform::ToWide(AService.Name());
        SERVICE_TABLE_ENTRYW table[] = {{name.data(), &ServiceMain}, {nullptr, nullptr}};
        if (!StartServiceCtrlDispatcherW(table))
            platform::ReportEventError(platform::ExecutableFileName(), SystemText(GetLastError()));
        PostThreadMessageW(MainThreadId, WM_QUIT, 0, 0);
    });
    // A log-off (WM_ENDSESSION) reaches windows only; this loop has none, so
    // it cannot end the service.
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WakeMessage)
            platform::CheckSynchronize(0);
        else
            DispatchMessageW(&message);
    }
    dispatcher.join();
    platform::SetSynchronizeWakeup(nullptr);
    // A call queued just before the wake-up hook went away still runs.
    platform::CheckSynchronize(0);
    return 0;
}

bool RefusesUnknownSwitches() {
    // Started outside the service manager, the program only ends.
    return false;
}

} // namespace servicehost
