// The systemd backend over a real D-Bus daemon, against the stand-in of
// systemd's manager in systemd_manager_template.py (run through
// with-systemd-mock.py, which makes that daemon this program's system bus).

#include "servicecontrol/ServiceControlU.h"

#include <gtest/gtest.h>

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr const char* Units = "/etc/systemd/system";

// Only the exact value "1" counts. Tests that write to Units skip themselves otherwise, because
// the path is the machine's own unit folder unless a private one is mounted there.
bool PrivateUnitFolder() {
    const char* value = std::getenv("TARNWICK_PRIVATE_UNIT_FOLDER");
    return value && std::string(value) == "1";
}

// A file that cannot be opened gives an empty string, so a search in the result fails the test
// instead of throwing.
std::string ReadText(const std::string& AFileName) {
    std::ifstream file(AFileName);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// How often the stand-in was asked to reload its units.
std::uint32_t Reloads() {
    // Stays 0 when the bus or the property cannot be reached. The count goes on across tests, so
    // callers compare it with an earlier value instead of a fixed number.
    sd_bus* bus = nullptr;
    std::uint32_t count = 0;
    if (sd_bus_open_system(&bus) >= 0) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The type 'u' makes sd-bus write an unsigned 32-bit value, so count must have exactly
        // that size.
        sd_bus_get_property_trivial(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                    "org.freedesktop.systemd1.Manager", "TestReloads", &error, 'u', &count);
        sd_bus_error_free(&error);
        sd_bus_flush_close_unref(bus);
    }
    return count;
}

// Makes the manager read unit files that a test wrote by itself. ASSERT_GE needs a function
// returning void and leaves only this one: the calling test goes on after a failure.
void CallReload() {
    sd_bus* bus = nullptr;
    ASSERT_GE(sd_bus_open_system(&bus), 0);
    sd_bus_error error = SD_BUS_ERROR_NULL;
    EXPECT_GE(sd_bus_call_method(bus, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                 "org.freedesktop.systemd1.Manager", "Reload", &error, nullptr, ""),
              0);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
}

// Uses a control of its own, so the caller's control keeps its service name and settings.
std::string StatusOf(const std::string& AName) {
    TNTServiceControl control;
    control.SetServiceName(AName);
    return control.Status();
}

} // namespace

TEST(SystemdBackend, StatusAndInstalledness) {
    TNTServiceControl control;
    control.SetServiceName("TarnwickService");
    EXPECT_TRUE(control.IsInstalled());
    EXPECT_EQ(control.NTServiceStatus(), svStopped);
    // An unknown unit raises nothing: status UNKNOWN, and a start that returns false.
    control.SetServiceName("Nope");
    EXPECT_FALSE(control.IsInstalled());
    EXPECT_EQ(control.Status(), "UNKNOWN");
    EXPECT_FALSE(control.IsRunning());
    EXPECT_FALSE(control.Start());
}

TEST(SystemdBackend, StartAndStopWithTheirDependents) {
    TNTServiceControl control;
    control.SetServiceName("TarnwickService");
    // In every state: Sleeper is known to systemd only by its file.
    std::vector<std::string> dependents{"old"};
    ASSERT_TRUE(control.GetDependencies(dependents));
    EXPECT_EQ(dependents,
              (std::vector<std::string>{"Dep1=Dependent One", "Dep2=Dependent Two", "Sleeper=Not loaded"}));

    control.SetStartDependencies(true);
    EXPECT_TRUE(control.Start()); // waits through "activating"
    EXPECT_EQ(control.Status(), "RUNNING");
    EXPECT_EQ(StatusOf("Dep1"), "RUNNING");
    EXPECT_EQ(StatusOf("Dep2"), "RUNNING");
    EXPECT_EQ(StatusOf("Sleeper"), "RUNNING");
    // Stranger is not in the list of dependents, so the start must not have touched it.
    EXPECT_EQ(StatusOf("Stranger"), "STOPPED");
    EXPECT_TRUE(control.Start()); // already running

    control.SetStopDependencies(true);
    EXPECT_TRUE(control.Stop()); // waits through "deactivating"
    EXPECT_EQ(control.Status(), "STOPPED");
    EXPECT_EQ(StatusOf("Dep1"), "STOPPED");
    EXPECT_EQ(StatusOf("Dep2"), "STOPPED");
    EXPECT_EQ(StatusOf("Sleeper"), "STOPPED");
    EXPECT_TRUE(control.Stop()); // already stopped
}

// If the active state alone decided, the wait would take the unit for running again and report a
// failed stop. The queued job has to count as stop pending until the unit is inactive.
TEST(SystemdBackend, AStopJobWaitingBehindOthersIsAStopPending) {
    TNTServiceControl control;
    control.SetServiceName("Queued");
    ASSERT_TRUE(control.Start());
    EXPECT_TRUE(control.Stop()); // the unit stays active while its job waits
    EXPECT_EQ(control.Status(), "STOPPED");
}

TEST(SystemdBackend, InstallUninstallAndFailureActionsTakeEffectAndLeaveNothing) {
    if (!PrivateUnitFolder())
        GTEST_SKIP() << "no private unit folder (needs root): skipped";
    const std::string unit = std::string(Units) + "/Installed.service";
    const std::string link = std::string(Units) + "/multi-user.target.wants/Installed.service";
    const std::string dropIns = unit + ".d";
    TNTServiceControl control;
    control.SetServiceName("Installed");
    EXPECT_FALSE(control.IsInstalled());
    // Each change to the unit files must cause exactly one reload: install gives +1, the failure
    // actions +2 and uninstall +3 against this value.
    const std::uint32_t reloads = Reloads();
    ASSERT_TRUE(control.Install("Installed 100% Service", "\"/opt/with space/Tarnwick\"", "", "", false));
    EXPECT_EQ(Reloads(), reloads + 1);
    EXPECT_TRUE(control.IsInstalled()); // systemd has read the new unit
    const std::string text = ReadText(unit);
    // The line breaks on both sides make the search match a whole line of the unit. The quoted
    // path keeps its quotes, because systemd would otherwise split it at the space, and "-reload"
    // follows outside them.
    EXPECT_NE(text.find("\nExecStart=\"/opt/with space/Tarnwick\"\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nExecReload=\"/opt/with space/Tarnwick\" -reload\n"), std::string::npos) << text;
    // systemd reads a single % as the start of a specifier, so the display name's % must be
    // doubled in the file.
    EXPECT_NE(text.find("\nDescription=Installed 100%% Service\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_symlink(link));

    ASSERT_TRUE(control.SetServiceFailureActions(sfaRestart, 2000, sfaNone, 0, sfaNone, 0, 60, ""));
    EXPECT_EQ(Reloads(), reloads + 2); // without a reload the drop-in would change nothing
    EXPECT_NE(ReadText(dropIns + "/failure-actions.conf").find("RestartSec=2000ms"), std::string::npos);

    ASSERT_TRUE(control.Uninstall());
    EXPECT_EQ(Reloads(), reloads + 3);
    EXPECT_FALSE(control.IsInstalled());
    // symlink_status looks at the link itself. A plain exists follows it and would report a link
    // left behind as gone once its unit file is deleted.
    for (const std::string& left : {unit, link, dropIns})
        EXPECT_FALSE(fs::exists(fs::symlink_status(left))) << left;
}

TEST(SystemdBackend, InstallRefusesWhatSystemdWouldReadOtherwiseAndUninstallOnlyItsOwn) {
    if (!PrivateUnitFolder())
        GTEST_SKIP() << "no private unit folder (needs root): skipped";
    TNTServiceControl control;
    control.SetServiceName("Refused");
    // Each value would change meaning inside a unit file. The first path, for instance, would
    // break its line and add an ExecStartPre setting of its own. Reason is a part of the message
    // that must name the cause, and no unit file may remain after the refusal.
    const struct {
        const char* Path;
        const char* DisplayName;
        const char* Account;
        const char* Reason;
    } cases[] = {
        {"/opt/a\nExecStartPre=/bin/sh/Tarnwick", "Refused", "", "line break"},
        {"/opt/a\"b/Tarnwick", "Refused", "", "quote"},
        {"/opt/a\\b/Tarnwick", "Refused", "", "backslash"},
        {"/opt/$HOME/Tarnwick", "Refused", "", "$"},
        {"Tarnwick", "Refused", "", "absolute"},
        {"/opt/Tarnwick", "Two\nLines", "", "line break"},
        {"/opt/Tarnwick", "Refused", "DOMAIN\\user", "user name"},
    };
    for (const auto& c : cases) {
        try {
            control.Install(c.DisplayName, c.Path, c.Account, "secret", false);
            ADD_FAILURE() << c.Path << " was installed";
        } catch (const EOSError& e) {
            EXPECT_NE(std::string(e.what()).find(c.Reason), std::string::npos) << e.what();
        }
        EXPECT_FALSE(fs::exists(std::string(Units) + "/Refused.service")) << c.Path;
    }

    // A unit this program did not write stays, enabled.
    const std::string foreign = std::string(Units) + "/Foreign.service";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // reload reads it.
    std::ofstream(foreign) << "[Service]\nExecStart=/bin/true\n";
    CallReload();
    control.SetServiceName("Foreign");
    ASSERT_TRUE(control.IsInstalled());
    EXPECT_THROW(control.Uninstall(), EOSError);
    EXPECT_TRUE(fs::exists(foreign));
    fs::remove(foreign);
}

TEST(SystemdBackend, AnotherMachineIsQueriedButItsUnitFilesAreNeverWrittenHere) {
    // "ssh" to the other machine is a bridge to the stand-in's bus.
    const fs::path bin = fs::temp_directory_path() / ("tarnwick-ssh-" + std::to_string(::getpid()));
    fs::create_directories(bin);
    std::ofstream(bin / "ssh") << "#!/bin/sh\nexec systemd-stdio-bridge --bus-path=\"$DBUS_SYSTEM_BUS_ADDRESS\"\n";
    // The script must be executable, or the search through PATH would pass it over and could find
    // the real ssh.
    fs::permissions(bin / "ssh", fs::perms::owner_all);
    // The new folder comes first, so this "ssh" is found before any other. It ignores its
    // arguments, so the machine name used below need not exist.
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    // Copied into a string because the pointer from getenv may no longer be valid after setenv.
    const std::string oldPath = std::getenv("PATH");
    ::setenv("PATH", path.c_str(), 1);

    TNTServiceControl control;
    control.SetMachineName("tarnwick-test-host");
    control.SetServiceName("TarnwickService");
    EXPECT_EQ(control.Status(), "STOPPED"); // the other machine answers
    // The bridge leads to the same bus that Reloads asks, so a reload sent by either way would
    // show in the count.
    const std::uint32_t reloads = Reloads();
    try {
        control.Install("Remote", "/opt/Tarnwick", "", "", false);
        ADD_FAILURE() << "installed on another machine";
    } catch (const EOSError& e) {
        EXPECT_NE(std::string(e.what()).find("only be done on the machine itself"), std::string::npos) << e.what();
    }
    // Install and Uninstall raise for another machine, while SetServiceFailureActions only returns
    // false. None of them may reload or leave a file in the local unit folder.
    EXPECT_THROW(control.Uninstall(), EOSError);
    EXPECT_FALSE(control.SetServiceFailureActions(sfaRestart, 1000, sfaNone, 0, sfaNone, 0, 60, ""));
    EXPECT_EQ(Reloads(), reloads);
    EXPECT_FALSE(fs::exists(std::string(Units) + "/TarnwickService.service.d"));
    EXPECT_FALSE(fs::exists(std::string(Units) + "/TarnwickService.service"));

    ::setenv("PATH", oldPath.c_str(), 1);
    fs::remove_all(bin);
}

TEST(SystemdBackend, PauseIsFreezing) {
    TNTServiceControl control;
    control.SetServiceName("Dep1");
    ASSERT_TRUE(control.Start());
    EXPECT_TRUE(control.Pause());
    EXPECT_EQ(control.Status(), "PAUSED");
    // A frozen unit still counts as running, like a paused service with the other backend.
    EXPECT_TRUE(control.IsRunning());
    EXPECT_TRUE(control.Resume());
    EXPECT_EQ(control.Status(), "RUNNING");
    // The manager keeps unit states between tests of one run, so Dep1 is stopped again here.
    EXPECT_TRUE(control.Stop());

    // A unit that cannot be frozen raises the error instead of returning false.
    control.SetServiceName("Rigid");
    EXPECT_THROW(control.Pause(), EOSError);
}

TEST(SystemdBackend, ARefusalIsNeverASuccess) {
    TNTServiceControl control;
    control.SetServiceName("Denied");
    // The refused start returns false without raising, and the unit must still read as stopped.
    EXPECT_FALSE(control.Start());
    EXPECT_EQ(control.Status(), "STOPPED");
}

TEST(SystemdBackend, TheServiceListHoldsUnitsAndUnitFiles) {
    TNTServiceControl control;
    std::vector<std::string> services;
    ASSERT_TRUE(control.GetServiceList(services));
    // Names come without the ".service" ending. Only membership is checked, so further units in
    // the list do no harm.
    for (const char* name : {"TarnwickService", "Dep1", "OnlyFile", "Sleeper"})
        EXPECT_NE(std::find(services.begin(), services.end(), name), services.end()) << name;
    EXPECT_EQ(std::find(services.begin(), services.end(), "basic"), services.end()); // a target is no service
}
