#pragma once
// The status of the running service's reflectors as the control channel
// answers it, and the program's "-status" switch that asks for it.
//
// The answer to {"request":"status"}:
//   {"reflectors":[{"name","type":"tcp"|"udp","state":"running"|"failed","error","started",
//     "bindings":[{"address","port","listening","error"}],"active","total","refused",
//     "connect_failures","bytes_in","bytes_out","datagrams","answers","unanswered","dropped",
//     "last_error","last_error_time"}]}
// Times are local, ISO 8601 with the offset; a time that never was is null.

#include "engine/ReflectorsU.h"

#include <functional>
#include <map>
#include <ostream>
#include <utility>
#include <string>
#include <vector>

// The answer's text for AStatus.
std::string StatusAnswer(const std::vector<TReflectorStatus>& AStatus);
// The control channel's requests: each request's name (its "request" value)
// with the handler that answers it, given the request's whole text.
using TControlRequestHandler = std::function<std::string(const std::string& ARequest)>;
using TControlRequests = std::map<std::string, TControlRequestHandler, std::less<>>;
// Answers one request of the control channel by ARequests; a request that is
// no JSON object, or names none of them, gets an error answer.
std::string ControlAnswer(const std::string& ARequest, const TControlRequests& ARequests);
// The same with the status as the one request.
std::string ControlAnswer(const std::string& ARequest, const std::vector<TReflectorStatus>& AStatus);
// The service's status line: "3 of 4 reflectors running, 17 connections".
std::string StatusLine(const std::vector<TReflectorStatus>& AStatus);
// "512 B", "1.5 KiB", "3.2 MiB", ...
std::string ReadableSize(std::uint64_t ABytes);
// The table's cells from an answer's text: the column heads, then one row
// per reflector. Raises on an answer that is not a status.
std::vector<std::vector<std::string>> StatusRows(const std::string& AAnswer);
// A table, one row per reflector, from an answer's text. Raises on an answer
// that is not a status.
std::string StatusTable(const std::string& AAnswer);

// Whether the arguments ask for the status ("-status" or "/status", any case).
// Sends ARequest to the service at APath. 0 with its answer in AAnswer;
// otherwise the command's exit status (3: no service, 1: no answer) with the
// reason written to AError.
int AskRunningService(const std::string& APath, const std::string& ARequest, std::string& AAnswer, int ATimeoutMs,
                      std::ostream& AError);
bool AsksForStatus(const std::vector<std::string>& AArguments);
// Asks the service at APath and prints its status, as a table or (with
// "-json" among the arguments) as the answer itself. The exit status: 0, 3
// when no service answers ("Tarnwick service is not running" on AError), 1 on
// other failures.
int RunStatusCommand(const std::vector<std::string>& AArguments, const std::string& APath, std::ostream& AOut,
                     std::ostream& AError);
