/*
 * Recognises a request for help, finds the first unknown switch and builds the usage text. The
 * functions only read what they are given and return a result; main prints it and picks the exit
 * code. Main asks for help first, so a help switch wins over an unknown one beside it.
 */
#include "service/CommandLine.h"

#include "engine/ToolsU.h"
#include "service/ServiceFramework.h"

namespace {
// Words without their prefix, as FindCmdLineSwitch takes them. A new switch needs an entry here,
// or UnknownSwitch reports it, and a line in UsageText.
const char* const Switches[] = {"install", "uninstall", "silent", "status", "json",
                                "reload",  "check",     "help",   "h"};
} // namespace

std::string UsageText(const std::string& ADataFolder) {
    return "Usage: Tarnwick [switch]\n"
           "Without a switch, runs the enabled reflectors of the settings file as the service "
           "TarnwickService.\n"
           "\n"
           "  -install [-silent]    register the service, then end\n"
           "  -uninstall [-silent]  remove the service, then end\n"
           "  -status [-json]       show the running service's reflectors (exit 3 when no service runs)\n"
           "  -reload               read the settings file again in the running service, one line per\n"
           "                        reflector (exit 0 all went well, 1 otherwise, 3 no service runs)\n"
           "  -check                check the settings file and each enabled reflector's bindings and\n"
           "                        mapped host, one line per reflector (exit 0 all pass, 1 otherwise);\n"
           "                        starts nothing\n"
           "  -help, -h, --help     show this text\n"
           "  --version             show the version\n"
           "Switches may start with \"-\" or \"/\" and be written in any case.\n"
           "\n"
           "Data folder: " +
           ADataFolder +
           "\n"
           "  (the settings file reflectors.ini, the folder logs, the control channel)\n"
           "Environment: TARNWICK_COMMON_APPDATA, when set and not empty, replaces the machine-wide\n"
           "  application-data folder that holds the folder Tarnwick.\n";
}

bool AsksForHelp(const std::vector<std::string>& AArguments) {
    // The double-dash form is compared letter for letter, at any position.
    for (const std::string& argument : AArguments)
        if (argument == "--help")
            return true;
    return FindCmdLineSwitch(AArguments, "help") || FindCmdLineSwitch(AArguments, "h");
}

std::string UnknownSwitch(const std::vector<std::string>& AArguments) {
    for (const std::string& argument : AArguments) {
        if (argument == "--help" || argument == "--version")
            continue;
        bool known = false;
        // Each argument is tested in a list of its own, so a known switch elsewhere on the line
        // cannot make this one pass.
        for (const char* word : Switches)
            known = known || FindCmdLineSwitch({argument}, word);
        if (!known)
            return argument;
    }
    // Empty means that nothing was unknown, also when there were no arguments; main then carries
    // on.
    return std::string();
}
