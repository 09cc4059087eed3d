#include "platform/Files.h"
#include "TestSupport.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <filesystem>

using namespace testsupport;

TEST(Files, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
    TTempFolder folder;
    const std::string target = folder.File("settings.ini");
    ASSERT_TRUE(platform::WriteFileAtomically(target, "first"));
    ASSERT_TRUE(platform::WriteFileAtomically(target, "second, longer"));
    EXPECT_EQ(ReadFile(target), "second, longer");
    int entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(platform::PathFromUtf8(folder.Path())))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteIntoMissingFolderFails) {
    TTempFolder folder;
    EXPECT_FALSE(
        platform::WriteFileAtomically(folder.File("missing") + platform::PathDelimiter() + "x.ini", "x"));
}

TEST(Folders, OverrideReplacesTheMachineWideFolder) {
    TScopedEnv env("TARNWICK_COMMON_APPDATA", "/some/where/");
    EXPECT_EQ(platform::CommonAppDataFolder(), "/some/where");
}

TEST(Folders, EmptyOverrideIsIgnored) {
    TScopedEnv env("TARNWICK_COMMON_APPDATA", "");
    const std::string folder = platform::CommonAppDataFolder();
    EXPECT_FALSE(folder.empty());
#ifndef _WIN32
    EXPECT_EQ(folder, "/var/lib");
#endif
}
