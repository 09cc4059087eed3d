#pragma once
// The --version answer every program gives before it does anything else.

#include <string>
#include <vector>

namespace platform {

// When AArguments hold "--version", writes "<AProgram> <release>" on standard
// output and returns true: the program then ends with status 0. Only that
// exact word counts, so no switch of a program is taken for it.
bool AnswerVersion(const std::vector<std::string>& AArguments, const std::string& AProgram);

} // namespace platform
