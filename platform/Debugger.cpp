/*
 * Passes each diagnostic text to the installed sink or, without one, to the system channel.
 */
#include "platform/Debugger.h"

#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include "platform/TextCodec.h"
#include <windows.h>
#endif

namespace platform {

namespace {
std::mutex SinkLock;
TDebugTextSink Sink;
} // namespace

void OutputDebugText(const std::string& AText) {
    {
        std::lock_guard lock(SinkLock);
        if (Sink) {
            // Called with SinkLock held, so a sink must not call OutputDebugText or
            // SetDebugTextSink itself: the mutex is not recursive.
            Sink(AText);
            return;
        }
    }
#ifdef _WIN32
    OutputDebugStringW(ToWide(AText).c_str());
#else
    // One write call so that concurrent diagnostics do not interleave.
    const std::string line = AText + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
#endif
}

void SetDebugTextSink(TDebugTextSink ASink) {
    std::lock_guard lock(SinkLock);
    Sink = std::move(ASink);
}

} // namespace platform
