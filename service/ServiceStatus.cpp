/*
 * Describes the reflectors' state as JSON for the control channel and, on the asking side, turns
 * that JSON into a console table. ControlAnswer picks the handler for an incoming request, and
 * StatusAnswer writes the document. RunStatusCommand sends the request through AskRunningService,
 * checks the shape of the reply and prints it raw or by way of StatusRows and StatusTable. The
 * keys written by StatusAnswer are read again by name in StatusRows, so both must change together.
 */
#include "service/ServiceStatus.h"

#include "platform/Files.h"
#include "service/ControlChannel.h"
#include "service/ServiceFramework.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

using json = nlohmann::ordered_json;

namespace {

constexpr int AskTimeoutMs = 5000;

json TimeValue(TReflectorStatus::TTime ATime) {
    // A default-constructed time is the mark for "never happened"; formatted, it would show up as
    // a real date in 1970.
    if (ATime == TReflectorStatus::TTime{})
        return nullptr;
    return platform::FormatLocalTimeIso(std::chrono::system_clock::to_time_t(ATime));
}

json TextOrNull(const std::string& AText) {
    return AText.empty() ? json(nullptr) : json(AText);
}

// Text from a document that came from elsewhere: not trusted to be valid
// UTF-8, so it is dumped with replacements.
std::string Dump(const json& ADocument) {
    return ADocument.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Text(const json& AValue) {
    // Strings come out without quotes and null as nothing; any other value keeps its JSON
    // spelling, so the port 8080 gives "8080".
    if (AValue.is_string())
        return AValue.get<std::string>();
    if (AValue.is_null())
        return "";
    return Dump(AValue);
}

// A table cell on one line: control characters (an error's line breaks)
// become single spaces.
std::string Cell(const std::string& AText) {
    // "a\r\nb" becomes "a b": the CR adds a space, and the LF finds it there and adds none.
    // Control characters at the start vanish, because the cell is still empty.
    std::string cell;
    for (const char c : AText) {
        if (static_cast<unsigned char>(c) < 32) {
            if (!cell.empty() && cell.back() != ' ')
                cell += ' ';
        } else {
            cell += c;
        }
    }
    return cell;
}

std::uint64_t Number(const json& AObject, const char* AKey) {
    const auto found = AObject.find(AKey);
    // The parser stores integers without a minus sign as unsigned. A missing key, a negative
    // number, a fraction or a text therefore all read as 0 and raise nothing.
    return found != AObject.end() && found->is_number_unsigned() ? found->get<std::uint64_t>() : 0;
}

} // namespace

std::string StatusAnswer(const std::vector<TReflectorStatus>& AStatus) {
    json reflectors = json::array();
    for (const TReflectorStatus& status : AStatus) {
        json bindings = json::array();
        for (const TReflectorBindingStatus& binding : status.Bindings)
            bindings.push_back({{"address", binding.Address},
                                {"port", binding.Port},
                                {"listening", binding.Listening},
                                {"error", TextOrNull(binding.Error)}});
        reflectors.push_back({{"name", status.Name},
                              {"type", status.Type == refUDP ? "udp" : "tcp"},
                              {"state", status.Running ? "running" : "failed"},
                              {"error", TextOrNull(status.Error)},
                              {"started", TimeValue(status.Started)},
                              {"bindings", bindings},
                              {"active", status.Active},
                              {"total", status.Total},
                              {"refused", status.Refused},
                              {"not_allowed", status.NotAllowed},
                              {"connect_failures", status.ConnectFailures},
                              {"bytes_in", status.BytesIn},
                              {"bytes_out", status.BytesOut},
                              {"datagrams", status.Datagrams},
                              {"answers", status.Answers},
                              {"unanswered", status.Unanswered},
                              {"dropped", status.Dropped},
                              {"last_error", TextOrNull(status.LastError)},
                              {"last_error_time", TimeValue(status.LastErrorTime)}});
        // The session keys exist for UDP only and are added to the entry just pushed. Readers have
        // to allow for their absence, as StatusRows does with a default of false.
        if (status.Type == refUDP) {
            json& udp = reflectors.back();
            udp["sessions"] = status.Sessions;
            udp["sessions_open"] = status.SessionsOpen;
            udp["sessions_total"] = status.SessionsTotal;
        }
    }
    return Dump(json{{"reflectors", reflectors}});
}

std::string ControlAnswer(const std::string& ARequest, const TControlRequests& ARequests) {
    const json request = json::parse(ARequest, nullptr, false);
    // The object test comes before find, so a valid document of another kind, such as a bare
    // number or an array, is refused here too.
    if (request.is_discarded() || !request.is_object())
        return R"({"error":"Bad request"})";
    const auto kind = request.find("request");
    if (kind == request.end() || !kind->is_string())
        return R"({"error":"Unknown request"})";
    // The map's transparent comparison takes the string by reference, without a copy. get_ref
    // needs the is_string test above, since it throws on another type.
    const auto handler = ARequests.find(kind->get_ref<const std::string&>());
    if (handler == ARequests.end())
        return R"({"error":"Unknown request"})";
    return handler->second(ARequest);
}

std::string ControlAnswer(const std::string& ARequest, const std::vector<TReflectorStatus>& AStatus) {
    // The lambda refers to AStatus, which is enough because the map lives no longer than this
    // call.
    return ControlAnswer(ARequest, {{"status", [&](const std::string&) { return StatusAnswer(AStatus); }}});
}

std::string StatusLine(const std::vector<TReflectorStatus>& AStatus) {
    std::size_t running = 0;
    std::uint64_t connections = 0;
    for (const TReflectorStatus& status : AStatus) {
        // Active is added for every reflector, whether it runs or not, while the first figure
        // counts the running ones alone.
        running += status.Running ? 1 : 0;
        connections += status.Active;
    }
    // The noun follows the total and not the running count, so one stopped reflector reads "0 of 1
    // reflector running, 0 connections".
    return std::to_string(running) + " of " + std::to_string(AStatus.size()) +
           (AStatus.size() == 1 ? " reflector running, " : " reflectors running, ") +
           std::to_string(connections) + (connections == 1 ? " connection" : " connections");
}

std::string ReadableSize(std::uint64_t ABytes) {
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (ABytes < 1024)
        return std::to_string(ABytes) + " B";
    double value = static_cast<double>(ABytes);
    int unit = 0;
    // 1536 is divided once and gives "1.5 KiB"; 10240 gives 10 and, from 10 on, no decimal: "10
    // KiB". The bound of 6 keeps the index inside units; the largest 64-bit count ends there as
    // "16 EiB".
    while (value >= 1024 && unit < 6) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 10 ? "%.1f %s" : "%.0f %s", value, units[unit]);
    return text;
}

std::vector<std::vector<std::string>> StatusRows(const std::string& AAnswer) {
    // Here parse throws on bad text, and at() throws on a missing "reflectors", "bindings",
    // "name", "address" or "port". Most other fields fall back to a default, so an answer without
    // them still gives a row.
    const json answer = json::parse(AAnswer);
    const json& reflectors = answer.at("reflectors");
    // The cells pushed below stand in the order of these heads; a new column needs both.
    const std::vector<std::string> heads = {
        "NAME",    "TYPE",        "STATE",           "BINDINGS", "ACTIVE",    "TOTAL",
        "REFUSED", "NOT ALLOWED", "FAILED CONNECTS", "BYTES IN", "BYTES OUT", "LAST ERROR"};
    std::vector<std::vector<std::string>> rows{heads};
    for (const json& reflector : reflectors) {
        std::string bindings;
        for (const json& binding : reflector.at("bindings")) {
            if (!bindings.empty())
                bindings += ", ";
            bindings += Cell(Text(binding.at("address"))) + ":" + Text(binding.at("port"));
            if (!binding.value("listening", false))
                bindings += " (not listening)";
        }
        const bool udp = reflector.value("type", "") == "udp";
        const bool running = reflector.value("state", "") == "running";
        // The last error goes first. A failed reflector that has none shows its "error" value
        // instead, so the reason is not lost.
        std::string lastError = Text(reflector.value("last_error", json(nullptr)));
        if (!running && lastError.empty())
            lastError = Text(reflector.value("error", json(nullptr)));
        // UDP shares the TCP columns: datagrams stand under TOTAL, dropped ones under REFUSED and
        // unanswered ones, with that word added, under FAILED CONNECTS. ACTIVE shows open
        // sessions, or "-" when the reflector's "sessions" is false or missing.
        rows.push_back(
            {Cell(Text(reflector.at("name"))), udp ? "UDP" : "TCP", running ? "running" : "failed", bindings,
             !udp                                 ? std::to_string(Number(reflector, "active"))
             : reflector.value("sessions", false) ? std::to_string(Number(reflector, "sessions_open"))
                                                  : "-",
             std::to_string(Number(reflector, udp ? "datagrams" : "total")),
             std::to_string(Number(reflector, udp ? "dropped" : "refused")),
             std::to_string(Number(reflector, "not_allowed")),
             udp ? std::to_string(Number(reflector, "unanswered")) + " unanswered"
                 : std::to_string(Number(reflector, "connect_failures")),
             ReadableSize(Number(reflector, "bytes_in")), ReadableSize(Number(reflector, "bytes_out")),
             Cell(lastError)});
    }
    return rows;
}

std::string StatusTable(const std::string& AAnswer) {
    const std::vector<std::vector<std::string>> rows = StatusRows(AAnswer);
    // The heads are always the first row, so front() exists even without reflectors, and each row
    // has as many cells as the heads, which keeps widths[i] in range.
    std::vector<std::size_t> widths(rows.front().size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], row[i].size());
    std::string table;
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // Pads to the column's width plus a gap of two: a cell of 4 in a column of 7 gets 5
            // spaces. The last cell gets none.
            if (i + 1 < row.size())
                line += std::string(widths[i] - row[i].size() + 2, ' ');
        }
        // An empty last cell leaves the padding of the one before it at the end of the line.
        while (!line.empty() && line.back() == ' ')
            line.pop_back();
        table += line + "\n";
    }
    return table;
}

int AskRunningService(const std::string& APath, const std::string& ARequest, std::string& AAnswer, int ATimeoutMs,
                      std::ostream& AError) {
    switch (TControlChannel::Ask(APath, ARequest, AAnswer, ATimeoutMs)) {
    case TControlChannel::arNotRunning:
        AError << "Tarnwick service is not running\n";
        return 3;
    case TControlChannel::arFailed:
        // On a failure AAnswer holds the reason and not an answer, so callers must look at the
        // result before they parse it.
        AError << AAnswer << "\n";
        return 1;
    default:
        return 0;
    }
}

bool AsksForStatus(const std::vector<std::string>& AArguments) {
    return FindCmdLineSwitch(AArguments, "status");
}

int RunStatusCommand(const std::vector<std::string>& AArguments, const std::string& APath, std::ostream& AOut,
                     std::ostream& AError) {
    std::string answer;
    if (const int failed = AskRunningService(APath, R"({"request":"status"})", answer, AskTimeoutMs, AError))
        return failed;
    // Covers the parse as well as StatusTable, which throws on a reflector entry of the wrong
    // shape. The table is complete before it reaches AOut, so such an answer prints no half table.
    try {
        const json document = json::parse(answer);
        if (!document.is_object() || !document.contains("reflectors")) {
            // A refusal by the service is an object with "error"; its text is shown alone. Other
            // JSON is quoted in full.
            AError << (document.is_object() && document.contains("error") ? Text(document["error"])
                                                                            : "Not a status: " + answer)
                   << "\n";
            return 1;
        }
        if (FindCmdLineSwitch(AArguments, "json"))
            AOut << Dump(document) << "\n";
        else
            AOut << StatusTable(answer);
        return 0;
    } catch (const std::exception& e) {
        AError << "Not a status: " << e.what() << "\n";
        return 1;
    }
}
