// The systemd backend over a real D-Bus daemon, against the stand-in of
// systemd's manager in systemd_manager_template.py (run through
// with-systemd-mock.py, which makes that daemon this program's system bus).

#include "servicecontrol/ServiceControlU.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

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
    control.SetServiceName("Nope");
    EXPECT_FALSE(control.IsInstalled());
    EXPECT_EQ(control.Status(), "UNKNOWN");
    EXPECT_FALSE(control.IsRunning());
    EXPECT_FALSE(control.Start());
}

TEST(SystemdBackend, StartAndStopWithTheirDependents) {
    TNTServiceControl control;
    control.SetServiceName("TarnwickService");
    std::vector<std::string> dependents{"old"};
    ASSERT_TRUE(control.GetDependencies(dependents));
    EXPECT_EQ(dependents, (std::vector<std::string>{"Dep1=Dependent One", "Dep2=Dependent Two"}));

    control.SetStartDependencies(true);
    EXPECT_TRUE(control.Start()); // waits through "activating"
    EXPECT_EQ(control.Status(), "RUNNING");
    EXPECT_EQ(StatusOf("Dep1"), "RUNNING");
    EXPECT_EQ(StatusOf("Dep2"), "RUNNING");
    EXPECT_TRUE(control.Start()); // already running

    control.SetStopDependencies(true);
    EXPECT_TRUE(control.Stop()); // waits through "deactivating"
    EXPECT_EQ(control.Status(), "STOPPED");
    EXPECT_EQ(StatusOf("Dep1"), "STOPPED");
    EXPECT_EQ(StatusOf("Dep2"), "STOPPED");
    EXPECT_TRUE(control.Stop()); // already stopped
}

TEST(SystemdBackend, PauseIsFreezing) {
    TNTServiceControl control;
    control.SetServiceName("Dep1");
    ASSERT_TRUE(control.Start());
    EXPECT_TRUE(control.Pause());
    EXPECT_EQ(control.Status(), "PAUSED");
    EXPECT_TRUE(control.IsRunning());
    EXPECT_TRUE(control.Resume());
    EXPECT_EQ(control.Status(), "RUNNING");
    EXPECT_TRUE(control.Stop());

    control.SetServiceName("Rigid");
    EXPECT_THROW(control.Pause(), EOSError);
}

TEST(SystemdBackend, ARefusalIsNeverASuccess) {
    TNTServiceControl control;
    control.SetServiceName("Denied");
    EXPECT_FALSE(control.Start());
    EXPECT_EQ(control.Status(), "STOPPED");
}

TEST(SystemdBackend, TheServiceListHoldsUnitsAndUnitFiles) {
    TNTServiceControl control;
    std::vector<std::string> services;
    ASSERT_TRUE(control.GetServiceList(services));
    for (const char* name : {"TarnwickService", "Dep1", "OnlyFile"})
        EXPECT_NE(std::find(services.begin(), services.end(), name), services.end()) << name;
    EXPECT_EQ(std::find(services.begin(), services.end(), "basic"), services.end()); // a target is no service
}
