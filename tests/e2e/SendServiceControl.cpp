// Sends one control code to a service through the service control manager,
// as "sc control" does on Windows (Wine's sc has no such command).
//
// usage: send_service_control <service name> <control code>
// Exit status 0 when the manager delivered it, else the system's error code.

#include <windows.h>

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: send_service_control <service name> <control code>\n");
        return 2;
    }
    const DWORD code = static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10));
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager)
        return static_cast<int>(GetLastError());
    // Parameter changes need the pause-and-continue right.
    SC_HANDLE service = OpenServiceW(manager, argv[1], SERVICE_PAUSE_CONTINUE | SERVICE_QUERY_STATUS);
    DWORD error = service ? 0 : GetLastError();
    SERVICE_STATUS status{};
    if (service && !ControlService(service, code, &status))
        error = GetLastError();
    if (service)
        CloseServiceHandle(service);
    CloseServiceHandle(manager);
    if (error)
        std::fprintf(stderr, "control %lu failed: %lu\n", static_cast<unsigned long>(code),
                     static_cast<unsigned long>(error));
    return static_cast<int>(error);
}
