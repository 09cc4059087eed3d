#pragma once
// The program's "-check" switch: the settings file read as the service reads
// it, every problem of the file with its name and line where it has one, then
// a pre-flight of each enabled reflector: each binding free (one the running
// service holds is told as such, not as a fault), the mapped host resolved,
// and a TCP mapped host taking a connection within ConnectCheckMs (closed at
// once, nothing sent). It never starts a reflector.

#include <ostream>
#include <string>
#include <vector>

inline constexpr int ConnectCheckMs = 3000;

// The problems of the settings file AFileName, each "file:line: text" (or
// "file: text" without a line), in file order; empty when there is none. A
// file that cannot be read or loaded gives that one problem.
std::vector<std::string> SettingsFileProblems(const std::string& AFileName);

// Checks AFileName, asking the service at AChannelPath, when one runs, which
// bindings it holds. Writes the file's problems and then one line per
// reflector, "name: ok" or "name: failed: why", on AOut. The exit status: 0
// when there is no problem and every enabled reflector passes, else 1.
int RunCheckCommand(const std::string& AFileName, const std::string& AChannelPath, std::ostream& AOut);
