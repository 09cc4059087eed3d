/*
 * Takes TAppendFile through its life: opened on a path, appended to with the new size coming back,
 * asked whether a path still leads to the open file, and closed. The file is also handled from
 * outside while it is held, by reading, renaming, deleting or replacing it. One test lets two
 * appenders write to the same file from two threads and then takes the text apart line by line.
 */
#include "platform/AppendFile.h"
#include "NetSupport.h"
#include "TestSupport.h"
#include "platform/Files.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

using namespace testsupport;
namespace fs = std::filesystem;

TEST(AppendFile, AppendsToWhatIsThereAndGivesTheNewSize) {
    TTempFolder folder;
    const std::string file = folder.File("a.log");
    WriteFile(file, "old\n");
    platform::TAppendFile appender;
    EXPECT_FALSE(appender.IsOpen());
    appender.Open(file);
    ASSERT_TRUE(appender.IsOpen());
    // The 4 bytes already there count, so the appends of 4 and 5 bytes give 8 and 13.
    EXPECT_EQ(appender.Size(), 4u);
    EXPECT_EQ(appender.Append("new\n"), 8u);
    EXPECT_EQ(appender.Append("more\n"), 13u);
    // Readable while it is held open.
    EXPECT_EQ(ReadFile(file), "old\nnew\nmore\n");
    appender.Close();
    EXPECT_FALSE(appender.IsOpen());
    EXPECT_THROW(appender.Append("closed"), std::runtime_error);
}

TEST(AppendFile, KnowsWhenItsNameLeadsElsewhere) {
    // The last row shows that a file at the name is not enough: it has to be the one held open.
    struct {
        const char* Case;
        bool Rename, Delete, Replace, StillNamed;
    } cases[] = {
        {"untouched", false, false, false, true},
        {"renamed", true, false, false, false},
        {"deleted", false, true, false, false},
        {"renamed, another file at the name", true, false, true, false},
    };
    for (const auto& c : cases) {
        // Wine keeps a deleted file at its name, not even marked as pending,
        // until its last handle is closed.
        if (c.Delete && RunningUnderWine())
            continue;
        TTempFolder folder;
        const std::string file = folder.File("a.log");
        platform::TAppendFile appender;
        appender.Open(file);
        appender.Append("line\n");
        // Stays clear when neither operation runs, so the untouched row passes the check below.
        std::error_code error;
        if (c.Rename)
            fs::rename(platform::PathFromUtf8(file), platform::PathFromUtf8(file + ".1"), error);
        if (c.Delete)
            fs::remove(platform::PathFromUtf8(file), error);
        ASSERT_FALSE(error) << c.Case << ": " << error.message();
        if (c.Replace)
            WriteFile(file, "other\n");
        std::uint64_t size = 0;
        EXPECT_EQ(appender.StillNamedBy(file, &size), c.StillNamed) << c.Case;
        if (c.StillNamed) {
            EXPECT_EQ(size, 5u) << c.Case;
        }
        // What is open can still be written.
        EXPECT_NO_THROW(appender.Append("after\n")) << c.Case;
        appender.Close();
        // Closed, the answer is false even in the untouched row, where the file is still at its
        // name.
        EXPECT_FALSE(appender.StillNamedBy(file)) << c.Case;
        // The line written after the rename went along with the file and not to whatever now has
        // the old name.
        if (c.Rename) {
            EXPECT_EQ(ReadFile(file + ".1"), "line\nafter\n") << c.Case;
        }
    }
}

// Two holders of one file, as two processes of ours would be: the appends
// never overlap, so every line arrives whole.
TEST(AppendFile, TwoHoldersOfOneFileNeverTearALine) {
    TTempFolder folder;
    const std::string file = folder.File("a.log");
    constexpr int PerHolder = 2000;
    std::vector<std::thread> threads;
    // The letter is captured by value because the loop variable changes while the threads run.
    for (char holder : {'a', 'b'})
        threads.emplace_back([&, holder] {
            platform::TAppendFile appender;
            appender.Open(file);
            for (int i = 0; i < PerHolder; ++i) {
                char line[96];
                // A letter, a space, five digits and a space make 8 characters; with 64 repeated
                // letters that is the 72 checked below. The line break and the terminator bring it
                // to 74, within the 96 of the buffer.
                std::snprintf(line, sizeof line, "%c %05d %s\n", holder, i, std::string(64, holder).c_str());
                appender.Append(line);
            }
        });
    for (auto& thread : threads)
        thread.join();
    const std::string text = ReadFile(file);
    // The number expected next from each holder. Lines of the two may mix in any order, but those
    // of one holder must count up without a gap.
    int next[2] = {0, 0};
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t end = text.find('\n', pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        ASSERT_EQ(line.size(), 72u) << line;
        const int holder = line[0] - 'a';
        ASSERT_TRUE(holder == 0 || holder == 1) << line;
        EXPECT_EQ(line.substr(8), std::string(64, line[0])) << line;
        EXPECT_EQ(std::stoi(line.substr(2, 5)), next[holder]++) << line;
    }
    // Lines lost at the end leave no gap to notice, so the totals are checked as well.
    EXPECT_EQ(next[0], PerHolder);
    EXPECT_EQ(next[1], PerHolder);
}

TEST(AppendFile, AFileThatCannotBeOpenedRaisesTheSystemsReason) {
    TTempFolder folder;
    platform::TAppendFile appender;
    try {
        appender.Open(folder.File("missing") + platform::PathDelimiter() + "a.log");
        FAIL() << "opened in a missing folder";
    } catch (const std::runtime_error& e) {
        // The wording depends on the system, so it only has to be there.
        EXPECT_NE(std::string(e.what()), "");
    }
    EXPECT_FALSE(appender.IsOpen());
}
