// The component against the real Windows service control manager (run under
// Wine here): installs the service program, starts it with the wait, checks
// its reflector listens, stops it, sees how the manager records a start that
// failed and one with nothing to start, and removes it.

#include "NetSupport.h"
#include "TestSupport.h"
#include "engine/ReflectorsU.h"
#include "servicecontrol/ServiceControlU.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <utility>

using namespace testsupport;

namespace {

// The Win32 and the service-specific exit code the manager holds for the
// service's latest run.
std::pair<DWORD, DWORD> ExitCodes() {
    SERVICE_STATUS status{};
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"TarnwickService", SERVICE_QUERY_STATUS) : nullptr;
    if (service)
        QueryServiceStatus(service, &status);
    if (service)
        CloseServiceHandle(service);
    if (manager)
        CloseServiceHandle(manager);
    return {status.dwWin32ExitCode, status.dwServiceSpecificExitCode};
}

} // namespace

TEST(WindowsServiceControl, InstallStartStopUninstallTheServiceProgram) {
    const std::uint16_t port = UnusedPort();
    WriteFile(TReflectors::GetDataFolder() + "reflectors.ini",
              "[Reflectors]\r\nWeb=\r\n[Web]\r\nMappedPort=9\r\nMappedHost=127.0.0.1\r\n[Web.Bindings]\r\n"
              "Web.Bindings.0=\r\n[Web.Bindings.0]\r\nIP=127.0.0.1\r\nPort=" +
                  std::to_string(port) + "\r\n");

    TNTServiceControl control;
    control.SetServiceName("TarnwickService");
    if (control.IsInstalled())
        control.Uninstall();
    ASSERT_FALSE(control.IsInstalled());
    EXPECT_EQ(control.Status(), "UNKNOWN");
    EXPECT_FALSE(control.Start());

    ASSERT_TRUE(control.Install("Tarnwick Service", TARNWICK_EXE_WINDOWS, "", "", false));
    EXPECT_TRUE(control.IsInstalled());
    EXPECT_EQ(control.Status(), "STOPPED");
    try {
        control.Install("Tarnwick Service", TARNWICK_EXE_WINDOWS, "", "", false);
        ADD_FAILURE() << "installed twice";
    } catch (const EOSError& e) {
        EXPECT_EQ(e.ErrorCode(), 1073u) << e.what(); // ERROR_SERVICE_EXISTS
    }

    std::vector<std::string> services;
    EXPECT_TRUE(control.GetServiceList(services));
    EXPECT_NE(std::find(services.begin(), services.end(), "TarnwickService"), services.end());
    std::vector<std::string> dependents{"old"};
    EXPECT_TRUE(control.GetDependencies(dependents));
    EXPECT_TRUE(dependents.empty());

    EXPECT_TRUE(control.Start());
    EXPECT_EQ(control.Status(), "RUNNING");
    EXPECT_TRUE(control.IsRunning());
    EXPECT_TRUE(control.Start()); // already running
    EXPECT_TRUE(ConnectTo(port).Valid());

    EXPECT_TRUE(control.Stop());
    EXPECT_EQ(control.Status(), "STOPPED");
    EXPECT_FALSE(control.IsRunning());
    EXPECT_FALSE(ConnectTo(port, std::chrono::seconds(1)).Valid());
    EXPECT_TRUE(control.Stop()); // already stopped
    EXPECT_EQ(ExitCodes(), (std::pair<DWORD, DWORD>{0, 0}));

    // A broken settings file is a failure the manager (and its recovery
    // actions) can see: the service-specific error with the configuration
    // error's code. Nothing to start is no failure.
    const struct {
        const char* Settings;
        std::pair<DWORD, DWORD> Codes;
    } cases[] = {{"[Reflectors]\r\n=\r\n", {ERROR_SERVICE_SPECIFIC_ERROR, 78}}, {"[Reflectors]\r\n", {0, 0}}};
    for (const auto& c : cases) {
        WriteFile(TReflectors::GetDataFolder() + "reflectors.ini", c.Settings);
        EXPECT_FALSE(control.Start()) << c.Settings;
        EXPECT_EQ(control.Status(), "STOPPED") << c.Settings;
        EXPECT_EQ(ExitCodes(), c.Codes) << c.Settings;
    }

    EXPECT_TRUE(control.Uninstall());
    EXPECT_FALSE(control.IsInstalled());
}
