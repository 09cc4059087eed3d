#pragma once
// What the service program needs of the system besides sockets and files:
// its own path, the event log, message boxes, and (Linux) the systemd unit.

#include <string>

namespace platform {

// The full path of the running executable.
std::string ExecutablePath();

// An error entry in the system's event log under ASource. Windows: the event
// log (event type error, ID 0, category 0, AMessage as the one insertion
// string). Linux: one line on standard error, with the journal's error
// priority prefix when standard error goes to the journal, so that a systemd
// service's entries land there at the right level.
void ReportEventError(const std::string& ASource, const std::string& AMessage);

// Message boxes of a program without windows. Windows: a message box with an
// OK button titled ATitle. Linux: one line on standard output (information)
// or standard error (error).
void ShowInformation(const std::string& ATitle, const std::string& AText);
void ShowError(const std::string& ATitle, const std::string& AText);

// The systemd unit of a service (Linux). The unit folder is fixed; tests run
// in a private mount namespace with a folder of their own mounted over it.
inline constexpr const char* SystemUnitFolder = "/etc/systemd/system";

// The unit file's text: Type=notify, the executable quoted as systemd's
// command-line rules require, wanted by multi-user.target.
// With AUser not empty, the service runs as that user (User=).
std::string ServiceUnitText(const std::string& ADescription, const std::string& AExecutable,
                            const std::string& AUser = std::string());
// Writes <name>.service into the unit folder (an existing unit is an error),
// enables it for automatic start, and has a running systemd reload its units.
// Returns 0, or the system error code of the failure (SocketErrorText gives
// its text).
int InstallServiceUnit(const std::string& AName, const std::string& ADescription,
                       const std::string& AExecutable, const std::string& AUser = std::string());
// Disables and removes <name>.service; a missing unit is an error.
int UninstallServiceUnit(const std::string& AName);

} // namespace platform
