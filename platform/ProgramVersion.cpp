/*
 * Searches all the arguments for the exact word and, when it is there, prints the version line and
 * flushes it before returning.
 */
#include "platform/ProgramVersion.h"

#include "platform/Version.h"

#include <algorithm>
#include <cstdio>

namespace platform {

bool AnswerVersion(const std::vector<std::string>& AArguments, const std::string& AProgram) {
    if (std::find(AArguments.begin(), AArguments.end(), "--version") == AArguments.end())
        return false;
    std::printf("%s %s\n", AProgram.c_str(), ReleaseVersion);
    std::fflush(stdout);
    return true;
}

} // namespace platform
