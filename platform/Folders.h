#pragma once
// The machine-wide application-data folder, shared by every user and by the
// service: Windows' CSIDL_COMMON_APPDATA (usually C:\ProgramData), /var/lib on
// Linux. The environment variable TARNWICK_COMMON_APPDATA, when set and not
// empty, replaces it on both systems so that tests and unprivileged users can
// run the whole system in a folder of their own.

#include <string>

namespace platform {

// The folder's path without a trailing delimiter; empty text on failure.
std::string CommonAppDataFolder();

// The path delimiter of the system: '\\' on Windows, '/' elsewhere.
char PathDelimiter();

} // namespace platform
