#pragma once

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

} // namespace platform
