#include "engine/LogWriter.h"
#include "NetSupport.h"
#include "TestSupport.h"
#include "engine/ReflectorsU.h"
#include "platform/Debugger.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

using namespace testsupport;
namespace fs = std::filesystem;

namespace {

// A log writer on a file of its own, rotated as a reflector's log is (at
// RotationSize); a test may hold the writer's thread where it prepares the
// folder, as a stalled disk would, and watch the debugger channel.
class LogWriterTest : public ::testing::Test {
protected:
    TTempFolder Folder;
    std::string File = Folder.File("Lines.log");
    std::uint64_t RotationSize = TReflector::LogRotationSize;

    std::mutex Lock;
    std::condition_variable Changed;
    bool Hold = false, Held = false; // guarded by Lock
    std::vector<std::string> Reports; // guarded by Lock

    LogWriterTest() {
        platform::SetDebugTextSink([this](const std::string& AText) {
            std::lock_guard guard(Lock);
            Reports.push_back(AText);
        });
    }
    ~LogWriterTest() override { platform::SetDebugTextSink(nullptr); }

    std::shared_ptr<TLogWriter> Writer() {
        TLogWriter::TRules rules;
        rules.PrepareFolder = [this](const std::string&) {
            std::unique_lock lock(Lock);
            Held = Hold;
            Changed.notify_all();
            Changed.wait(lock, [&] { return !Hold; });
            Held = false;
        };
        rules.NeedsRotation = [this](const std::string& AFileName) {
            return GetFileLength(AFileName) >= static_cast<std::int64_t>(RotationSize);
        };
        rules.RotationSize = RotationSize;
        rules.Rotate = [](const std::string& AFileName) {
            TReflector::RotateLogFiles(AFileName, TReflector::LogPredecessors);
        };
        return TLogWriter::ForFile(File, rules);
    }
    // Holds the writer's thread at its next preparation of the folder.
    void HoldWriter() {
        std::lock_guard lock(Lock);
        Hold = true;
    }
    bool WriterHeld() {
        std::unique_lock lock(Lock);
        return Changed.wait_for(lock, DefaultWait, [&] { return Held; });
    }
    void ReleaseWriter() {
        {
            std::lock_guard lock(Lock);
            Hold = false;
        }
        Changed.notify_all();
    }
    std::vector<std::string> TakeReports() {
        std::lock_guard lock(Lock);
        return std::exchange(Reports, {});
    }

    static std::vector<std::string> Lines(const std::string& AFileName) {
        std::vector<std::string> lines;
        const std::string text = ReadFile(AFileName), lineBreak = LineBreak();
        for (std::size_t pos = 0; pos < text.size();) {
            const std::size_t end = text.find(lineBreak, pos);
            if (end == std::string::npos) {
                lines.push_back(text.substr(pos) + "<unterminated>");
                break;
            }
            lines.push_back(text.substr(pos, end - pos));
            pos = end + lineBreak.size();
        }
        return lines;
    }
    static std::string Numbered(int AIndex) {
        char line[16];
        std::snprintf(line, sizeof line, "line %04d", AIndex);
        return line;
    }
};

} // namespace

TEST_F(LogWriterTest, LinesOfManyThreadsArriveWholeAndInEachThreadsOrder) {
    constexpr int Threads = 8, PerThread = 2000;
    auto writer = Writer();
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t)
            threads.emplace_back([&, t] {
                for (int i = 0; i < PerThread; ++i) {
                    char line[80];
                    std::snprintf(line, sizeof line, "t%d %d %s", t, i, std::string(40, 'x').c_str());
                    writer->Add(line);
                }
            });
        for (auto& thread : threads)
            thread.join();
    }
    writer->Drain();
    std::vector<int> next(Threads, 0);
    const auto lines = Lines(File);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(Threads * PerThread));
    for (const std::string& line : lines) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < Threads) << line;
        EXPECT_EQ(i, next[t]++) << line;
        EXPECT_EQ(line.size(), line.find(' ', line.find(' ') + 1) + 41) << line;
    }
    EXPECT_EQ(TakeReports(), std::vector<std::string>{});
}

TEST_F(LogWriterTest, OneFileHasOneWriterAndOneOrder) {
    auto first = Writer(), second = Writer();
    EXPECT_EQ(first.get(), second.get());
    first->Add("one");
    second->Add("two");
    first->Add("three");
    second->Drain();
    EXPECT_EQ(Lines(File), (std::vector<std::string>{"one", "two", "three"}));
}

// A reader tailing the file sees a line without anyone waiting for it, and the
// file stays open for the lines after it.
TEST_F(LogWriterTest, ALineReachesTheFileWithoutADrain) {
    auto writer = Writer();
    writer->Add("now");
    EXPECT_TRUE(WaitFor([&] { return FileExists(File) && Lines(File) == std::vector<std::string>{"now"}; }));
#ifndef _WIN32
    bool held = false;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        held = held || fs::equivalent(fs::read_symlink(entry.path(), error), platform::PathFromUtf8(File), error);
    }
    EXPECT_TRUE(held);
#endif
}

TEST_F(LogWriterTest, EveryQueuedLineIsWrittenBeforeADrainOrTheWritersEndReturns) {
    for (const bool drain : {true, false}) {
        {
            auto writer = Writer();
            for (int i = 0; i < 5000; ++i)
                writer->Add(Numbered(i));
            if (drain) {
                writer->Drain();
                EXPECT_EQ(Lines(File).size(), 5000u);
            }
        }
        const auto lines = Lines(File);
        ASSERT_EQ(lines.size(), 5000u) << drain;
        EXPECT_EQ(lines.front(), Numbered(0));
        EXPECT_EQ(lines.back(), Numbered(4999));
        fs::remove(platform::PathFromUtf8(File));
    }
}

// The writer's thread is stuck in the file system; whoever logs goes on at
// once. Lines past the bound are dropped and reported once, with their count
// and the last of them; the rest arrive whole and in order.
TEST_F(LogWriterTest, AStalledDiskHoldsUpNobodyAndDropsOnlyPastTheBound) {
    RotationSize = 2 * TLogWriter::MaxWaitingBytes; // all in one file
    auto writer = Writer();
    HoldWriter();
    writer->Add(Numbered(0));
    ASSERT_TRUE(WriterHeld());
    // The first line, being written, counts against the bound too.
    const std::string filler(1000, 'f'), last = "the last " + std::string(991, 'f');
    const std::size_t fits = (TLogWriter::MaxWaitingBytes - Numbered(0).size() - TLogWriter::LineOverhead) /
                             (filler.size() + TLogWriter::LineOverhead);
    constexpr std::size_t Over = 5;
    std::atomic<bool> added{false};
    std::thread logger([&] {
        for (std::size_t i = 0; i < fits + Over - 1; ++i)
            writer->Add(filler);
        writer->Add(last);
        added = true;
    });
    const bool addedWhileHeld = WaitFor([&] { return added.load(); });
    ReleaseWriter();
    logger.join();
    ASSERT_TRUE(addedWhileHeld);
    writer->Drain();
    const auto lines = Lines(File);
    ASSERT_EQ(lines.size(), fits + 1);
    EXPECT_EQ(lines.front(), Numbered(0));
    for (std::size_t i = 1; i < lines.size(); ++i)
        ASSERT_EQ(lines[i], filler) << i;
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind(std::to_string(Over) + " line(s) dropped", 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find(", LogFile: " + File + ", Message:" + last), std::string::npos) << reports[0];
}

TEST_F(LogWriterTest, AFileRenamedOrDeletedWhileOpenIsMadeAgainAtItsName) {
    struct {
        const char* Case;
        bool Rename;
    } cases[] = {{"renamed", true}, {"deleted", false}};
    for (const auto& c : cases) {
        // Wine keeps a deleted file at its name, not even marked as pending,
        // until its last handle is closed.
        if (!c.Rename && RunningUnderWine())
            continue;
        auto writer = Writer();
        writer->Add("before");
        // No Drain: the writer still holds the file.
        ASSERT_TRUE(WaitFor([&] { return FileExists(File) && Lines(File) == std::vector<std::string>{"before"}; }));
        std::error_code error;
        if (c.Rename)
            fs::rename(platform::PathFromUtf8(File), platform::PathFromUtf8(File + ".away"), error);
        else
            fs::remove(platform::PathFromUtf8(File), error);
        ASSERT_FALSE(error) << c.Case << ": " << error.message();
        writer->Add("after");
        writer->Drain();
        EXPECT_EQ(Lines(File), std::vector<std::string>{"after"}) << c.Case;
        if (c.Rename) {
            EXPECT_EQ(Lines(File + ".away"), std::vector<std::string>{"before"});
        }
        writer.reset();
        fs::remove(platform::PathFromUtf8(File), error);
    }
}

// Each line finds the file at the size the lines before it left, whether they
// came in one batch or one by one: the rotation falls before the same line.
TEST_F(LogWriterTest, RotationFallsBeforeTheFirstLineThatFindsTheFileAtItsSize) {
    RotationSize = 35; // four lines of "line NNNN" and a line break
    for (const bool oneBatch : {true, false}) {
        {
            auto writer = Writer();
            if (oneBatch) {
                HoldWriter();
                writer->Add(Numbered(0));
                ASSERT_TRUE(WriterHeld());
            } else {
                writer->Add(Numbered(0));
                writer->Drain();
            }
            for (int i = 1; i < 28; ++i) {
                writer->Add(Numbered(i));
                if (!oneBatch)
                    writer->Drain();
            }
            ReleaseWriter();
        }
        // Seven files of four lines were made; the oldest went.
        EXPECT_EQ(Lines(File), (std::vector<std::string>{Numbered(24), Numbered(25), Numbered(26), Numbered(27)}))
            << oneBatch;
        for (int n = 1; n <= 5; ++n) {
            const int first = 24 - 4 * n;
            EXPECT_EQ(Lines(File + "." + std::to_string(n)),
                      (std::vector<std::string>{Numbered(first), Numbered(first + 1), Numbered(first + 2),
                                                Numbered(first + 3)}))
                << oneBatch << " " << n;
        }
        EXPECT_FALSE(FileExists(File + ".6"));
        for (const std::string suffix : {"", ".1", ".2", ".3", ".4", ".5"})
            fs::remove(platform::PathFromUtf8(File + suffix));
    }
}

TEST_F(LogWriterTest, ALineThatCannotBeWrittenIsReportedAndTheNextOneStillTried) {
    // A folder where the file should be: every open fails.
    fs::create_directories(platform::PathFromUtf8(File));
    auto writer = Writer();
    writer->Add("lost");
    writer->Drain();
    fs::remove(platform::PathFromUtf8(File));
    writer->Add("kept");
    writer->Drain();
    EXPECT_EQ(Lines(File), std::vector<std::string>{"kept"});
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 2u);
    const std::string tail = ", LogFile: " + File + ", Message:lost";
    ASSERT_GT(reports[0].size(), tail.size());
    EXPECT_EQ(reports[0].substr(reports[0].size() - tail.size()), tail);
    EXPECT_EQ(reports[1], "Writing works again, LogFile: " + File + ", 1 line(s) lost while it failed");
}

#ifndef _WIN32
// A full disk loses every line, but the debugger channel (the journal of a
// service) hears of it only when the failing starts, with the count at most
// once per report interval, and when writing works again.
TEST_F(LogWriterTest, AFullDiskIsReportedOnceWithCountsAndOnceWhenItWorksAgain) {
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    auto writer = Writer();
    writer->Add("kept");
    writer->Drain();
    // The file may not grow past what it holds: every append fails as on a full disk.
    struct rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(GetFileLength(File));
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    constexpr int Count = 5000;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Count; ++i) {
        writer->Add(Numbered(i));
        if (i % 500 == 0)
            writer->Drain();
    }
    writer->Drain();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    sigaction(SIGXFSZ, &previous, nullptr);
    writer->Add("again");
    writer->Drain();
    EXPECT_EQ(Lines(File), (std::vector<std::string>{"kept", "again"}));
    const auto reports = TakeReports();
    const auto intervals = elapsed / std::chrono::milliseconds(TLogWriter::LossReportMs);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_LE(reports.size(), static_cast<std::size_t>(3 + intervals));
    EXPECT_NE(reports.front().find(", LogFile: " + File + ", Message:" + Numbered(0)), std::string::npos)
        << reports.front();
    EXPECT_EQ(reports.back(),
              "Writing works again, LogFile: " + File + ", " + std::to_string(Count) + " line(s) lost while it failed");
}
#endif

TEST_F(LogWriterTest, WithoutItsThreadEveryLineIsReportedLost) {
    platform::TThread::SetStartHookForTesting([] { return 11; });
    auto writer = Writer();
    platform::TThread::SetStartHookForTesting(nullptr);
    writer->Add("lost");
    writer->Drain();
    const auto reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].rfind("Cannot start the log writer: ", 0), 0u) << reports[0];
    EXPECT_NE(reports[0].find(", LogFile: " + File + ", Message:lost"), std::string::npos) << reports[0];
    EXPECT_FALSE(FileExists(File));
}
