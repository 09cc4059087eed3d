#include "engine/LogWriter.h"

#include "platform/Debugger.h"
#include "platform/Files.h"
#include "platform/Sockets.h"

#include <chrono>
#include <map>
#include <utility>

namespace {

// The writer's thread only appends text and asks the file system about names.
constexpr std::size_t WriterStackSize = 256 * 1024;
// A batch grown past these by a burst is given back, not kept for the next one.
constexpr std::size_t KeptBatchCapacity = 4096;    // lines
constexpr std::size_t KeptBatchBytes = 256 * 1024; // of their text

std::mutex WritersLock;
// The writers alive, by file name; guarded by WritersLock.
std::map<std::string, std::weak_ptr<TLogWriter>>& Writers() {
    static std::map<std::string, std::weak_ptr<TLogWriter>> writers;
    return writers;
}

} // namespace

std::shared_ptr<TLogWriter> TLogWriter::ForFile(const std::string& AFileName, const TRules& ARules) {
    std::lock_guard lock(WritersLock);
    auto& writers = Writers();
    for (auto it = writers.begin(); it != writers.end();)
        it = it->second.expired() ? writers.erase(it) : std::next(it);
    if (auto existing = writers[AFileName].lock())
        return existing;
    std::shared_ptr<TLogWriter> writer(new TLogWriter(AFileName, ARules));
    writers[AFileName] = writer;
    return writer;
}

TLogWriter::TLogWriter(const std::string& AFileName, const TRules& ARules)
    : FFileName(AFileName), FRules(ARules), FLineBreak(platform::TextLineBreak()) {
    // Without its thread the writer still takes lines: each is reported lost.
    if (!FThread.Start([this] { Run(); }, WriterStackSize))
        FStartFailure = "Cannot start the log writer: " + platform::SystemErrorText(FThread.StartError());
}

TLogWriter::~TLogWriter() {
    {
        std::lock_guard lock(FLock);
        FExit = true;
    }
    FQueued.notify_one();
    FThread.Join();
    ReportHeldLosses();
}

void TLogWriter::Add(std::string_view ALine) {
    if (!FStartFailure.empty()) {
        Lost(FStartFailure, ALine);
        return;
    }
    bool wake = false;
    try {
        std::lock_guard lock(FLock);
        // The writer waits only while nothing is queued or dropped, so only
        // the line that ends that needs to wake it.
        wake = FLines.Empty() && FDropped == 0 && !FGathering;
        const std::size_t cost = ALine.size() + LineOverhead;
        // Gathering ends early when much has gathered.
        if (FGathering && FWaitingBytes <= GatherBytes && FWaitingBytes + cost > GatherBytes)
            wake = true;
        if (FWaitingBytes + cost > MaxWaitingBytes) {
            FLastDropped.assign(ALine);
            ++FDropped;
        } else {
            // Room is made first: a line is queued whole or not at all.
            const std::size_t end = FLines.Text.size() + ALine.size() + FLineBreak.size();
            FLines.Text.reserve(end);
            FLines.Ends.push_back(end);
            FLines.Text.append(ALine).append(FLineBreak);
            FWaitingBytes += cost;
        }
        ++FAdded;
    } catch (const std::exception& e) {
        Lost(e.what(), ALine);
        return;
    }
    if (wake)
        FQueued.notify_one();
}

void TLogWriter::Drain() {
    std::unique_lock lock(FLock);
    if (!FStartFailure.empty())
        return;
    const std::uint64_t target = FAdded;
    ++FDrainers;
    FQueued.notify_one();
    FWritten.wait(lock, [&] {
        return FDone >= target && (!platform::TAppendFile::HoldsFolder || !FFileOpen || !FLines.Empty());
    });
    --FDrainers;
}

void TLogWriter::Run() {
    const bool closeWhenIdle = platform::TAppendFile::HoldsFolder;
    TLines batch;
    std::unique_lock lock(FLock);
    for (;;) {
        if (FLines.Empty() && FDropped == 0) {
            if (FExit)
                break;
            if (closeWhenIdle && FFileOpen) {
                const bool more = FQueued.wait_for(lock, std::chrono::milliseconds(IdleCloseMs), [&] {
                    return FExit || !FLines.Empty() || FDropped > 0 || FDrainers > 0;
                });
                if (more && (FExit || !FLines.Empty() || FDropped > 0))
                    continue;
                // Idle, or a Drain waits with nothing more to write.
                lock.unlock();
                FFile.Close();
                lock.lock();
                FFileOpen = false;
                FWritten.notify_all();
                continue;
            }
            FQueued.wait(lock, [&] { return FExit || !FLines.Empty() || FDropped > 0; });
            continue;
        }
        std::swap(batch, FLines);
        const std::size_t batchBytes = FWaitingBytes; // nothing else is being written now
        const std::uint64_t dropped = std::exchange(FDropped, 0);
        const std::string lastDropped = std::move(FLastDropped);
        FLastDropped.clear();
        lock.unlock();
        try {
            WriteBatch(batch);
            if (dropped > 0)
                Lost(std::to_string(dropped) + " line(s) dropped with more than " + std::to_string(MaxWaitingBytes) +
                         " bytes waiting to be written, the last of them",
                     lastDropped);
        } catch (const std::exception& e) {
            // Failures of the file are reported line by line where they
            // happen; this is anything else (memory), which must not end the
            // writer and leave a Drain waiting.
            Lost(e.what(), "(" + std::to_string(batch.Count()) + " line(s), not all of them written)");
        } catch (...) {
            Lost("Unknown failure", "(" + std::to_string(batch.Count()) + " line(s), not all of them written)");
        }
        const std::size_t count = batch.Count();
        if (batch.Ends.capacity() > KeptBatchCapacity || batch.Text.capacity() > KeptBatchBytes) {
            batch = TLines();
        } else {
            batch.Text.clear();
            batch.Ends.clear();
        }
        lock.lock();
        FWaitingBytes -= batchBytes;
        FDone += count + dropped;
        FFileOpen = FFile.IsOpen();
        FWritten.notify_all();
        if (!FExit) {
            FGathering = true;
            FQueued.wait_for(lock, std::chrono::milliseconds(GatherMs),
                             [&] { return FExit || FDrainers > 0 || FWaitingBytes > GatherBytes; });
            FGathering = false;
        }
    }
    lock.unlock();
    FFile.Close();
}

void TLogWriter::WriteBatch(const TLines& ALines) {
    std::size_t first = 0; // the first line not yet appended
    for (std::size_t i = 0; i < ALines.Count(); ++i) {
        // The file is made ready before the first line of the batch, and again
        // before any line that finds it at the rotation size (the lines before
        // it go out first) or not open after a failure.
        if (i == 0 || !FFile.IsOpen() || FSize + (ALines.Begin(i) - ALines.Begin(first)) >= FRules.RotationSize) {
            AppendLines(ALines, first, i);
            first = i;
            try {
                MakeReady();
            } catch (const std::exception& e) {
                FFile.Close();
                Lost(e.what(), Line(ALines, i));
                first = i + 1;
                continue;
            }
        }
    }
    AppendLines(ALines, first, ALines.Count());
}

void TLogWriter::MakeReady() {
    // Renamed or deleted by someone else: the lines go to a file at the name
    // again. Still there: others may have appended, or cut it short, since
    // our last append, so its size is taken anew.
    if (FFile.IsOpen() && (FSize >= FRules.RotationSize || !FFile.StillNamedBy(FFileName, &FSize)))
        FFile.Close();
    if (!FFile.IsOpen()) {
        FRules.PrepareFolder(FFileName);
        if (FRules.NeedsRotation(FFileName))
            FRules.Rotate(FFileName);
        FFile.Open(FFileName);
        FSize = FFile.Size();
    }
}

void TLogWriter::AppendLines(const TLines& ALines, std::size_t AFirst, std::size_t AEnd) {
    if (AFirst >= AEnd)
        return;
    try {
        FSize = FFile.Append(ALines.Span(AFirst, AEnd));
        Written();
        return;
    } catch (const std::exception& e) {
        if (AEnd - AFirst == 1) {
            Lost(e.what(), Line(ALines, AFirst));
            return;
        }
    }
    // Nothing of the lines is in the file; each gets a chance of its own, so
    // only those that do not fit are lost.
    for (std::size_t i = AFirst; i < AEnd; ++i) {
        try {
            FSize = FFile.Append(ALines.Span(i, i + 1));
            Written();
        } catch (const std::exception& e) {
            Lost(e.what(), Line(ALines, i));
        }
    }
}

void TLogWriter::Lost(const std::string& AReason, std::string_view ALine) noexcept {
    try {
        std::string report = AReason + ", LogFile: " + FFileName + ", Message:";
        report += ALine;
        const auto now = std::chrono::steady_clock::now();
        std::lock_guard lock(FLossLock);
        ++FLostSinceWorked;
        if (!FFailing) {
            FFailing = true;
            FLastLossReport = now;
            platform::OutputDebugText(report);
            return;
        }
        ++FLossesHeld;
        FLastLoss = std::move(report);
        if (now - FLastLossReport >= std::chrono::milliseconds(LossReportMs)) {
            FLastLossReport = now;
            platform::OutputDebugText(std::to_string(std::exchange(FLossesHeld, 0)) +
                                      " more line(s) lost, the last: " + FLastLoss);
        }
    } catch (...) {
        // Without memory for the report, the debugger channel is the last place
        // there was to say it.
    }
}

void TLogWriter::Written() noexcept {
    try {
        std::lock_guard lock(FLossLock);
        if (!FFailing)
            return;
        platform::OutputDebugText("Writing works again, LogFile: " + FFileName + ", " +
                                  std::to_string(FLostSinceWorked) + " line(s) lost while it failed");
        FFailing = false;
        FLostSinceWorked = 0;
        FLossesHeld = 0;
        FLastLoss.clear();
    } catch (...) {
    }
}

void TLogWriter::ReportHeldLosses() noexcept {
    try {
        std::lock_guard lock(FLossLock);
        if (FLossesHeld == 0)
            return;
        platform::OutputDebugText(std::to_string(std::exchange(FLossesHeld, 0)) +
                                  " more line(s) lost, the last: " + FLastLoss);
        FLastLossReport = std::chrono::steady_clock::now();
    } catch (...) {
    }
}
