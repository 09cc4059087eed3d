#pragma once
// The writer of one log file. Whoever logs (a reflector's own thread, the TCP
// mapper's connection and accepting threads, the event loops) only queues a
// finished line and goes on, copying it into one text that holds every line
// queued, so a line costs no allocation of its own; the writer's thread appends the queued lines, in the order they
// were queued, to the file it keeps open between lines. So a line costs its
// caller no file system call at all, and a slow or stalled disk holds up no
// connection.
//
// A line reaches the file within GatherMs: the first line queued wakes the
// writer's thread, which takes every line waiting at that moment in one
// append, and then lets the lines that follow gather for GatherMs before it
// writes them, so that a busy reflector wakes it a few dozen times a second
// rather than once a line. Drain waits until the lines queued so far are in
// the file, without waiting for the gathering.
//
// One writer serves every user of the same file in the process, so their lines
// stay whole and in one order. Before each line the writer checks the size the
// file has reached and rotates it exactly as a writer opening it for each line
// would; before each batch it checks that the name still leads to the open
// file and opens the file at the name again when someone renamed or deleted it.
//
// Memory: at most MaxWaitingBytes of lines wait for one file (those being
// written included). A line that finds the limit reached while the disk does
// not keep up is dropped; the writer reports how many were dropped, with the
// last of them, on the debugger channel once it gets to write again. A line is
// never torn: it is in the file whole, or not at all and reported.
//
// A file that fails (a full disk, a folder that cannot be made) would lose
// every line; the debugger channel, which under systemd is the journal, hears
// of the first lost line with its reason, then of the count lost since at most
// once per LossReportMs, and once more when a line gets into the file again.

#include "platform/AppendFile.h"
#include "platform/Thread.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class TLogWriter {
public:
    // What the writer asks of its owner, each time on the writer's thread.
    struct TRules {
        // Makes sure the folder of AFileName exists; raises when it cannot,
        // and the line at hand is lost.
        std::function<void(const std::string& AFileName)> PrepareFolder;
        // Whether the file at AFileName must be rotated before the next line
        // goes into it: it exists and has at least RotationSize bytes.
        std::function<bool(const std::string& AFileName)> NeedsRotation;
        std::uint64_t RotationSize = 0;
        // Moves the file at AFileName away; never raises.
        std::function<void(const std::string& AFileName)> Rotate;
    };

    // The bound on the lines waiting for one file, each counted with its text
    // and LineOverhead bytes of keeping: about 80,000 connect lines, seconds
    // of a busy reflector's lines.
    static constexpr std::size_t MaxWaitingBytes = 8u << 20;
    static constexpr std::size_t LineOverhead = 48;
    // Where an open file keeps its folder (see platform::TAppendFile::HoldsFolder),
    // the writer closes it when it has had no line for this long, and when a
    // Drain finds nothing more to write.
    static constexpr int IdleCloseMs = 1000;
    // How long lines that follow a written batch gather before the next one
    // is written: short beside what a reader tailing the log notices. More
    // than GatherBytes gathered are written at once.
    static constexpr int GatherMs = 25;
    static constexpr std::size_t GatherBytes = 1u << 20;
    // How often a failing file's lost lines are counted on the debugger channel.
    static constexpr int LossReportMs = 5000;

    // The writer of AFileName, shared with every other user of that file in the
    // process; ARules serve when a new writer is made. Any thread.
    static std::shared_ptr<TLogWriter> ForFile(const std::string& AFileName, const TRules& ARules);
    // Writes what is queued, ends the writer's thread and closes the file.
    ~TLogWriter();
    TLogWriter(const TLogWriter&) = delete;
    TLogWriter& operator=(const TLogWriter&) = delete;

    const std::string& FileName() const { return FFileName; }
    // Queues ALine (without a line break). Any thread; never blocks on the
    // disk and never raises.
    void Add(std::string_view ALine);
    // Returns when every line queued before the call has been written or
    // reported lost. Any thread but the writer's own.
    void Drain();

private:
    // Lines in the order queued, each followed by its line break, in one text.
    struct TLines {
        std::string Text;
        std::vector<std::size_t> Ends; // where each line ends in Text, its line break included
        std::size_t Count() const { return Ends.size(); }
        bool Empty() const { return Ends.empty(); }
        // Where line AIndex begins; Text's size for Count().
        std::size_t Begin(std::size_t AIndex) const { return AIndex == 0 ? 0 : Ends[AIndex - 1]; }
        // Lines [AFirst, AEnd) with their line breaks.
        std::string_view Span(std::size_t AFirst, std::size_t AEnd) const {
            return std::string_view(Text).substr(Begin(AFirst), Begin(AEnd) - Begin(AFirst));
        }
    };

    TLogWriter(const std::string& AFileName, const TRules& ARules);
    void Run();
    void WriteBatch(const TLines& ALines);
    // Makes FFile the file at the name, rotated when due; FSize its size.
    void MakeReady();
    // Appends ALines [AFirst, AEnd).
    void AppendLines(const TLines& ALines, std::size_t AFirst, std::size_t AEnd);
    // Line AIndex of ALines without its line break.
    std::string_view Line(const TLines& ALines, std::size_t AIndex) const {
        const std::string_view line = ALines.Span(AIndex, AIndex + 1);
        return line.substr(0, line.size() - FLineBreak.size());
    }
    // The line is dropped; the debugger channel says why, when it is the first
    // since the file last worked or a LossReportMs has passed since the last
    // report, and is otherwise counted.
    void Lost(const std::string& AReason, std::string_view ALine) noexcept;
    // A line got into the file: a failing file works again.
    void Written() noexcept;
    // Says how many lines were lost and not yet reported.
    void ReportHeldLosses() noexcept;

    const std::string FFileName;
    const TRules FRules;
    const std::string FLineBreak;
    // Used by the writer's thread only.
    platform::TAppendFile FFile;
    std::uint64_t FSize = 0; // of FFile after the last append

    std::mutex FLock;
    std::condition_variable FQueued;  // FLines or FDropped grew, FExit was set, or a Drain began
    std::condition_variable FWritten; // FDone advanced, or the file was closed
    TLines FLines;                    // guarded by FLock: queued, not yet taken by the writer
    std::size_t FWaitingBytes = 0;    // guarded by FLock: FLines and the batch being written
    std::uint64_t FAdded = 0;         // guarded by FLock: lines queued or dropped so far
    std::uint64_t FDone = 0;          // guarded by FLock: of those, written or reported lost
    std::uint64_t FDropped = 0;       // guarded by FLock: dropped at the bound, not yet reported
    std::string FLastDropped;         // guarded by FLock
    int FDrainers = 0;                // guarded by FLock: Drain calls waiting
    bool FFileOpen = false;           // guarded by FLock: FFile.IsOpen() as the writer last saw it
    bool FExit = false;               // guarded by FLock
    bool FGathering = false;          // guarded by FLock: lines gather after a batch
    std::string FStartFailure;        // set before the thread runs; the thread could not be started

    // The state of a failing file, guarded by FLossLock (lines are lost on the
    // writer's thread, and on the callers' when it could not be started).
    std::mutex FLossLock;
    bool FFailing = false;              // a line was lost since the file last worked
    std::uint64_t FLostSinceWorked = 0; // lines lost since the file last worked
    std::uint64_t FLossesHeld = 0;      // of those, not yet reported
    std::string FLastLoss;              // the report of the last line held back
    std::chrono::steady_clock::time_point FLastLossReport;
    platform::TThread FThread;
};
