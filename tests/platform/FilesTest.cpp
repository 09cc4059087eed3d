/*
 * Checks atomic writing and removal of files and the choice of the machine-wide data folder on the
 * real file system. The tests on metadata write a file, change its mode, owner or attributes,
 * write it again and expect the new content under the old metadata. Tests of permissions and
 * symbolic links are built only outside Windows, the one on file attributes only there.
 */
#include "platform/Files.h"
#include "TestSupport.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include "platform/TextCodec.h"
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testsupport;

TEST(Files, AtomicWriteCreatesAndReplacesWithoutLeftovers) {
    TTempFolder folder;
    const std::string target = folder.File("settings.ini");
    ASSERT_TRUE(platform::WriteFileAtomically(target, "first"));
    ASSERT_TRUE(platform::WriteFileAtomically(target, "second, longer"));
    EXPECT_EQ(ReadFile(target), "second, longer");
    // Counts whatever is in the folder, so a temporary file left beside the target would make it
    // 2.
    int entries = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator(platform::PathFromUtf8(folder.Path())))
        ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteIntoMissingFolderFails) {
    TTempFolder folder;
    // A missing folder is reported as false; it is neither created nor raised as an exception.
    EXPECT_FALSE(
        platform::WriteFileAtomically(folder.File("missing") + platform::PathDelimiter() + "x.ini", "x"));
}

TEST(Folders, OverrideReplacesTheMachineWideFolder) {
    TScopedEnv env("TARNWICK_COMMON_APPDATA", "/some/where/");
    // The override is taken as it stands except for the slash at its end, so callers can add their
    // own delimiter.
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

#ifndef _WIN32

namespace {

// Uses lstat, which describes a link itself; stat would follow it and the S_ISLNK checks could not
// hold. A failure is recorded with EXPECT because the ASSERT macros cannot be used in a function
// that returns a value.
struct stat StatOf(const std::string& AFileName) {
    struct stat info {};
    EXPECT_EQ(::lstat(AFileName.c_str(), &info), 0) << AFileName;
    return info;
}

} // namespace

TEST(Files, AtomicWriteKeepsPermissionsAndOwner) {
    TTempFolder folder;
    const std::string target = folder.File("settings.ini");
    ASSERT_TRUE(platform::WriteFileAtomically(target, "first"));
    // Under the common umask of 022 a new file would get 0644, so finding 0640 later shows that
    // the mode was carried over.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    // Only root can give a file away; others check that their own group stays.
    const bool root = ::geteuid() == 0;
    // Numeric ids need no account behind them, so root can use any.
    const uid_t owner = root ? 1234 : ::geteuid();
    const gid_t group = root ? 5678 : ::getegid();
    ASSERT_EQ(::chown(target.c_str(), owner, group), 0);
    ASSERT_TRUE(platform::WriteFileAtomically(target, "second"));
    const struct stat info = StatOf(target);
    // The mask drops the file type, which st_mode holds as well.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_uid, owner);
    EXPECT_EQ(info.st_gid, group);
    EXPECT_EQ(ReadFile(target), "second");
}

TEST(Files, AtomicWriteThroughASymbolicLinkReplacesItsTarget) {
    TTempFolder folder;
    ASSERT_EQ(::mkdir(folder.File("etc").c_str(), 0755), 0);
    const std::string real = folder.File("etc/settings.ini");
    WriteFile(real, "old");
    ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
    // A relative link to a relative link: each is resolved from its own folder.
    ASSERT_EQ(::symlink("settings.ini", folder.File("etc/alias.ini").c_str()), 0);
    // The chain is link.ini, etc/alias.ini, etc/settings.ini. Read from the folder of link.ini,
    // the second link would lead to a settings.ini outside etc.
    ASSERT_EQ(::symlink("etc/alias.ini", folder.File("link.ini").c_str()), 0);
    ASSERT_TRUE(platform::WriteFileAtomically(folder.File("link.ini"), "new"));
    // A plain rename onto link.ini would have put a regular file in place of the link and left the
    // old text in its target.
    EXPECT_TRUE(S_ISLNK(StatOf(folder.File("link.ini")).st_mode));
    EXPECT_TRUE(S_ISLNK(StatOf(folder.File("etc/alias.ini")).st_mode));
    EXPECT_EQ(ReadFile(real), "new");
    EXPECT_EQ(StatOf(real).st_mode & 07777, 0600u);

    // Removing goes through the links too and leaves them; a link that leads
    // to nothing gets its file back at the next write.
    EXPECT_TRUE(platform::RemoveFile(folder.File("link.ini")));
    EXPECT_FALSE(FileExists(real));
    EXPECT_TRUE(S_ISLNK(StatOf(folder.File("link.ini")).st_mode));
    // The links now lead to nothing, which counts as no file left, hence true again.
    EXPECT_TRUE(platform::RemoveFile(folder.File("link.ini")));
    ASSERT_TRUE(platform::WriteFileAtomically(folder.File("link.ini"), "again"));
    EXPECT_EQ(ReadFile(real), "again");
    EXPECT_TRUE(S_ISLNK(StatOf(folder.File("link.ini")).st_mode));
}

#endif

TEST(Files, RemoveFileIsTrueOnlyWhenNoFileIsLeft) {
    TTempFolder folder;
    const std::string file = folder.File("gone.ini");
    // The result tells the state afterwards, not whether something was deleted, so a missing file
    // is a success.
    EXPECT_TRUE(platform::RemoveFile(file));
    WriteFile(file, "x");
    EXPECT_TRUE(platform::RemoveFile(file));
    EXPECT_FALSE(FileExists(file));
    // A folder in its place is not a file that can go.
    std::filesystem::create_directory(platform::PathFromUtf8(file));
    EXPECT_FALSE(platform::RemoveFile(file));
}

#ifdef _WIN32
TEST(Files, AtomicWriteKeepsTheFileAttributes) {
    TTempFolder folder;
    const std::string target = folder.File("settings.ini");
    ASSERT_TRUE(platform::WriteFileAtomically(target, "first"));
    const std::wstring wide = platform::ToWide(target);
    ASSERT_TRUE(SetFileAttributesW(wide.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
    ASSERT_TRUE(platform::WriteFileAtomically(target, "second"));
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, so without this check a failed query would pass as
    // hidden.
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    // Windows gives new files the archive attribute by itself, so only the hidden one proves that
    // attributes were kept.
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_HIDDEN);
    EXPECT_EQ(ReadFile(target), "second");
}
#endif
