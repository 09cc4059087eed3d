#pragma once
// The debugger channel: diagnostics that have nowhere else to go (a log line
// that could not be written). Windows: OutputDebugStringW, seen by a debugger
// or DebugView. Elsewhere: one line on standard error, which the journal
// collects for a systemd service.

#include <functional>
#include <string>

namespace platform {

void OutputDebugText(const std::string& AText);

// Tests observe the channel through this hook; while set, it replaces the
// system channel. Not for production use.
using TDebugTextSink = std::function<void(const std::string&)>;
void SetDebugTextSink(TDebugTextSink ASink);

} // namespace platform
