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
//
// The new file keeps what the old one was, as an administrator set it up: on
// Linux its permission bits and owner (the owner only as far as the system
// lets this process give a file away: root always can), and when AFileName is
// a symbolic link the link stays and the file it leads to is replaced; on
// Windows its attributes and security, through the system's replace call. A
// new file gets the default permissions.
bool WriteFileAtomically(const std::string& AFileName, std::string_view AContent);

// Deletes the file AFileName names; a symbolic link is followed and stays (on
// Linux), the file it leads to goes. True when no such file is left, also when
// there was none.
bool RemoveFile(const std::string& AFileName);

// Whether this process can read AFileName: 0 when it can, and also when there
// is no such file (a missing file is read as an empty one); otherwise the
// system error code (a file the process may not open, a folder in its place).
int FileReadError(const std::string& AFileName);

// The line break of text files written here: CR LF on Windows, LF elsewhere.
const char* TextLineBreak();

// The local date and time now, broken down.
std::tm LocalTimeNow();
// ATime as local time in ISO 8601 with the offset from UTC,
// "2026-12-17T22:05:09+01:00".
std::string FormatLocalTimeIso(std::time_t ATime);

} // namespace platform
