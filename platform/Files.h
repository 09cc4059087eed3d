#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

// A path from UTF-8 text, never through the narrow code page on Windows.
std::filesystem::path PathFromUtf8(std::string_view AText);
std::string PathToUtf8(const std::filesystem::path& APath);

// Replaces AFileName with AContent so that, whatever happens, the file is
// either the old one or the complete new one: the content goes to a temporary
// file in the same folder, is flushed to the disk, and is then renamed over the
// target. Returns false (and leaves the target untouched, the temporary file
// removed) when any step fails.
bool WriteFileAtomically(const std::string& AFileName, std::string_view AContent);

// The line break of text files written here: CR LF on Windows, LF elsewhere.
const char* TextLineBreak();

// Appends AText to AFileName, creating the file when missing, and closes it
// again before returning, so that it has been handed to the system. The file
// is held for writing by this call alone (others may read): when another
// writer holds it, the call fails at once instead of waiting. On Linux the
// hold is an advisory lock, which every writer of ours takes. Throws
// std::runtime_error with the system's description of a failure.
void AppendToFileExclusively(const std::string& AFileName, std::string_view AText);

// The local date and time now, broken down.
std::tm LocalTimeNow();

} // namespace platform
