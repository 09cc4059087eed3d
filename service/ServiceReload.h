#pragma once
// Reading the settings file again in the running service, as the control
// channel answers it, and the program's "-reload" switch that asks for it.
//
// The answer to {"request":"reload"}:
//   {"reflectors":[{"name","action","detail"}]}   one entry per reflector
//   {"error":"<why>"}                              nothing was changed
// with "action" one of ReloadActionText's words and "detail" the new
// destination ("host:port") or why a start failed, else null.

#include "engine/ReflectorsU.h"

#include <ostream>
#include <string>
#include <vector>

std::string ReloadAnswer(const std::vector<TReloadResult>& AResults);
std::string ErrorAnswer(const std::string& AMessage);
// One line per reflector: "name: action" and, when there is one, ": detail".
std::string ReloadLine(const TReloadResult& AResult);

// How long a client waits for the reload's answer: the service stops what
// it must before it answers, and each stop ends every connection of it.
inline constexpr int ReloadAskTimeoutMs = 60000;

// Asks the service at APath to read the settings again and prints a line per
// reflector on AOut. The exit status: 0 when every reflector is as the file
// says, 1 when one failed or the reload was refused (why on AError), 3 when
// no service answers ("Tarnwick service is not running").
int RunReloadCommand(const std::string& APath, std::ostream& AOut, std::ostream& AError);
