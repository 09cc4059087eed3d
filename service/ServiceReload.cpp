/*
 * Carries the outcome of a settings reload across the control channel as JSON and turns it back
 * into text for the console. One side builds the answer from the results; the other asks the
 * running service, parses what comes back and prints a line per reflector. A "reflectors" array
 * marks success, and anything else counts as a refusal. ReloadLine and RunReloadCommand compose
 * the same line from different sources, so a change of wording has to be made in both.
 */
#include "service/ServiceReload.h"

#include "service/ServiceStatus.h"

#include <nlohmann/json.hpp>

using json = nlohmann::ordered_json;

namespace {
// Invalid UTF-8 in a name or an error text is replaced; with the library's default handler dump
// would throw.
std::string Dump(const json& ADocument) {
    return ADocument.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string Text(const json& AObject, const char* AKey) {
    // A null "detail" comes out as an empty string, the same as a missing key.
    const auto found = AObject.find(AKey);
    return found != AObject.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A line of the table holds no line break of a message's own.
std::string OneLine(std::string AText) {
    for (char& c : AText)
        if (static_cast<unsigned char>(c) < 32)
            c = ' ';
    return AText;
}
} // namespace

std::string ReloadAnswer(const std::vector<TReloadResult>& AResults) {
    json reflectors = json::array();
    for (const TReloadResult& result : AResults)
        reflectors.push_back({{"name", result.Name},
                              {"action", ReloadActionText(result.Action)},
                              {"detail", result.Detail.empty() ? json(nullptr) : json(result.Detail)}});
    return Dump(json{{"reflectors", reflectors}});
}

std::string ErrorAnswer(const std::string& AMessage) {
    return Dump(json{{"error", AMessage}});
}

std::string ReloadLine(const TReloadResult& AResult) {
    std::string line = AResult.Name + ": " + ReloadActionText(AResult.Action);
    if (!AResult.Detail.empty())
        line += AResult.Action == raRetargeted ? " to " + AResult.Detail : ": " + AResult.Detail;
    return OneLine(line);
}

int RunReloadCommand(const std::string& APath, std::ostream& AOut, std::ostream& AError) {
    std::string answer;
    if (const int failed = AskRunningService(APath, R"({"request":"reload"})", answer, ReloadAskTimeoutMs, AError))
        return failed;
    // Parsing with exceptions off gives a discarded value for malformed text; that is no object,
    // so the branch below reports it.
    const json document = json::parse(answer, nullptr, false);
    if (!document.is_object() || !document.contains("reflectors") || !document["reflectors"].is_array()) {
        AError << (document.is_object() && document.contains("error") ? OneLine(Text(document, "error"))
                                                                      : "Not a reload answer: " + answer)
               << "\n";
        return 1;
    }
    int status = 0;
    for (const json& reflector : document["reflectors"]) {
        if (!reflector.is_object())
            continue;
        const std::string action = Text(reflector, "action");
        const std::string detail = Text(reflector, "detail");
        std::string line = Text(reflector, "name") + ": " + action;
        if (!detail.empty())
            line += action == ReloadActionText(raRetargeted) ? " to " + detail : ": " + detail;
        AOut << OneLine(line) << "\n";
        // One failure sets the exit status, but the loop goes on so that the other reflectors are
        // still printed.
        if (action == ReloadActionText(raFailed))
            status = 1;
    }
    return status;
}
