// The component against the real systemd, where systemd is the init system:
// read-only queries only, so the machine's services are never changed.

#include "servicecontrol/ServiceControlU.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

TEST(SystemdServiceControl, QueriesTheRealManager) {
    std::error_code error;
    if (!std::filesystem::is_directory("/run/systemd/system", error))
        GTEST_SKIP() << "systemd is not the init system here: skipped";
    TNTServiceControl control;
    control.SetServiceName("systemd-journald");
    EXPECT_TRUE(control.IsInstalled());
    EXPECT_EQ(control.Status(), "RUNNING");
    std::vector<std::string> services;
    EXPECT_TRUE(control.GetServiceList(services));
    EXPECT_NE(std::find(services.begin(), services.end(), "systemd-journald"), services.end());
    control.SetServiceName("tarnwick-no-such-service");
    EXPECT_FALSE(control.IsInstalled());
    EXPECT_EQ(control.Status(), "UNKNOWN");
    EXPECT_FALSE(control.Start());
}
