#pragma once
// What the service program needs of the system besides sockets and files:
// its own path, the event log, message boxes, its descriptor limit, and
// (Linux) the systemd unit.

#include <string>

namespace platform {

// The full path of the running executable.
std::string ExecutablePath();
// Its file name alone ("Tarnwick.exe"): the event-log source of the service
// application itself.
std::string ExecutableFileName();

// An error entry in the system's event log under ASource. Windows: the event
// log (event type error, ID 0, category 0, AMessage as the one insertion
// string). Linux: one line on standard error, with the journal's error
// priority prefix when standard error goes to the journal, so that a systemd
// service's entries land there at the right level.
void ReportEventError(const std::string& ASource, const std::string& AMessage);

// The kinds of event-log entries, numbered as the Windows event log does.
enum class TEventType { Error = 1, Warning = 2, Information = 4 };
// An entry of the given kind (ReportEventError is the error kind). Linux: the
// journal's warning ("<4>") or notice ("<5>") prefix.
void LogEvent(const std::string& ASource, TEventType AType, const std::string& AMessage);

// Message boxes of a program without windows. Windows: a message box with an
// OK button titled ATitle. Linux: one line on standard output (information)
// or standard error (error).
void ShowInformation(const std::string& ATitle, const std::string& AText);
void ShowError(const std::string& ATitle, const std::string& AText);

// Raises the soft limit of open descriptors to the hard limit (Linux), since
// every relayed TCP connection holds two; the limit a login shell or systemd
// hands out (1024) would refuse clients long before the machine must. Returns
// the soft limit in force afterwards (0 where there is none to raise).
unsigned long RaiseOpenFileLimit();

// The systemd unit of a service (Linux). The unit folder is fixed; tests run
// in a private mount namespace with a folder of their own mounted over it.
inline constexpr const char* SystemUnitFolder = "/etc/systemd/system";
// The drop-in of a unit's failure actions, in "<unit folder>/<name>.service.d".
inline constexpr const char* FailureActionsDropIn = "failure-actions.conf";
// The first line of every unit written by InstallServiceUnit: uninstall
// removes only units that carry it.
inline constexpr const char* InstalledUnitMarker = "# Installed by Tarnwick; its uninstall removes this unit.";

// The user a unit runs its service as when none is named: systemd makes it
// for the time the service runs (DynamicUser=), or uses a system user of that
// name where one exists.
inline constexpr const char* DefaultServiceUser = "tarnwick";

struct TServiceUnit {
    std::string Name;        // the unit is <Name>.service
    std::string Description; // Description=
    std::string Executable;  // absolute path, the whole ExecStart= command
    std::string User;        // User= when not empty, else DefaultServiceUser
};

// The outcome of writing or removing a unit: Code 0, or the system error code
// with Text, what to show (the system's text, or why a value was refused).
struct TUnitResult {
    int Code = 0;
    std::string Text;
};

// The unit's text: the template of resources/systemd with every value written
// so that systemd reads back exactly that value. A value that systemd cannot
// read back as it is (a path with a quote, backslash, "$" or control
// character, a relative path, a description with a line break, a user name
// systemd does not accept...) is refused: Code EINVAL and the reason.
TUnitResult ServiceUnitText(const TServiceUnit& AUnit, std::string& AText);
// Writes <Name>.service into the unit folder (an existing unit is an error;
// a refused value writes nothing), enables it for automatic start (replacing
// an enable link left behind without its unit), and, with AReload, has a
// running systemd read its units again.
TUnitResult InstallServiceUnit(const TServiceUnit& AUnit, bool AReload = true);
// Disables and removes <Name>.service and the failure actions' drop-in. A
// missing unit is an error; so is a unit that InstallServiceUnit did not write,
// which is left as it is, enabled or not.
TUnitResult UninstallServiceUnit(const std::string& AName, bool AReload = true);
// "<unit folder>/<Name>.service.d".
std::string ServiceUnitDropInFolder(const std::string& AName);

} // namespace platform
