#pragma once
// The service program's switches: "-" or "/" followed by the word, in any
// case ("--help" and "--version" as written).

#include <string>
#include <vector>

// The short usage: every switch, the data folder ADataFolder and the
// environment variable the program reads.
std::string UsageText(const std::string& ADataFolder);
// Whether the arguments ask for the usage ("-help", "-h", "--help").
bool AsksForHelp(const std::vector<std::string>& AArguments);
// The first argument that is none of the program's switches; empty when all are.
std::string UnknownSwitch(const std::vector<std::string>& AArguments);
