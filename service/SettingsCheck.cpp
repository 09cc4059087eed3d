/*
 * Checks a settings file and reports what would keep its reflectors from working. CheckFile
 * indexes the lines, loads the file through TReflectors and then compares the loaded settings with
 * the raw text, so that each problem can name a line. RunCheckCommand prints those problems and
 * goes on to try every enabled reflector for real, with PreFlight binding its addresses and, for
 * TCP, connecting to the mapped host. Addresses that the running service reports as its own are
 * left out of the bind test. SettingsFileProblems stops after the file itself.
 */
#include "service/SettingsCheck.h"

#include "engine/IniFileU.h"
#include "engine/ReflectorsU.h"
#include "platform/Files.h"
#include "platform/Sockets.h"
#include "platform/TextCodec.h"
#include "service/ControlChannel.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

namespace {

// Where the reader found each section and key: the line of its first
// appearance, the one that counts. Lines count from 1; CR LF, LF and CR each
// end one.
class TLineIndex {
public:
    TLineIndex(const std::string& AFileName, const std::string& AContent,
               std::vector<std::string>& AProblems) {
        std::string section;
        bool inSection = false, repeated = false;
        int number = 0;
        std::size_t pos = 0;
        while (pos < AContent.size()) {
            // Without a further line break find_first_of gives npos, which min turns into the end
            // of the text, so an unterminated last line is read as well.
            const std::size_t end = std::min(AContent.find_first_of("\r\n", pos), AContent.size());
            const std::string line = Trim(std::string_view(AContent).substr(pos, end - pos));
            // For "a\r\nb" the line ends at 1 and the next starts at 3; a lone CR or LF skips one.
            // At the end of the text compare sees an empty string and pos moves past the size,
            // which ends the loop.
            pos = end + (AContent.compare(end, 2, "\r\n") == 0 ? 2 : 1);
            ++number;
            const std::string where = AFileName + ":" + std::to_string(number) + ": ";
            if (line.empty() || line[0] == ';')
                continue;
            const std::size_t equals = line.find('='), close = line.find(']');
            // A line that opens with "[" is a section when it has a "]" or has no "=". So "[a" and
            // "[a]=1" both name section a, while "[a=1" goes on as a key line.
            if (line[0] == '[' && (close != std::string::npos || equals == std::string::npos)) {
                section = Trim(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
                inSection = true;
                // try_emplace keeps the number already stored, so the first appearance stays; its
                // false result is what marks a repeat. The flag is set anew at each header, so a
                // fresh section after a repeated one is read again.
                repeated = !FSections.try_emplace(section, number).second;
                if (repeated)
                    AProblems.push_back(where + "section [" + section +
                                        "] appears again; the keys under it are not read");
                continue;
            }
            if (equals == std::string::npos) {
                AProblems.push_back(where + "neither a section nor a key=value line; not read");
                continue;
            }
            if (!inSection) {
                AProblems.push_back(where + "a key before the first section; not read");
                continue;
            }
            // The repeated header was reported already, so its keys pass without a problem each
            // and don't enter the index.
            if (repeated)
                continue;
            const std::string key = Trim(line.substr(0, equals));
            // As with sections, the first line number stays and a second key only adds a problem.
            if (!FKeys[section].try_emplace(key, number).second)
                AProblems.push_back(where + "key " + key + " appears again in [" + section +
                                    "]; only the first one is read");
        }
    }
    // 0 when the file has no such section or key.
    int Section(const std::string& ASection) const {
        const auto found = FSections.find(ASection);
        return found == FSections.end() ? 0 : found->second;
    }
    int Key(const std::string& ASection, const std::string& AKey) const {
        // Looks up with find, since a section that has a header but no keys has no entry in FKeys.
        const auto section = FKeys.find(ASection);
        if (section == FKeys.end())
            return 0;
        const auto found = section->second.find(AKey);
        return found == section->second.end() ? 0 : found->second;
    }

private:
    // Line numbers start at 1, which leaves 0 free to mean "not found" in both lookups.
    TIniNameMap<int> FSections;
    TIniNameMap<TIniNameMap<int>> FKeys;
};

std::string ReadFile(const std::string& AFileName) {
    // Binary mode keeps CR LF as it stands in the file. A file that can't be opened gives an empty
    // text, so CheckFile asks FileReadError first.
    std::ifstream in(platform::PathFromUtf8(AFileName), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Holds references only: the file name, the ini file, the index and the problem list must outlive
// it, as CheckFile's do. Problems join the list that TLineIndex has already written to.
class TFileChecker {
public:
    TFileChecker(const std::string& AFileName, const TIniFile& AIniFile, const TLineIndex& ALines,
                 std::vector<std::string>& AProblems)
        : FFileName(AFileName), FIniFile(AIniFile), FLines(ALines), FProblems(AProblems) {}

    void Add(int ALine, const std::string& AText) {
        // Appended piece by piece: the concatenation of temporaries trips a
        // false overlap warning of GCC 12 when inlined.
        std::string line = FFileName;
        if (ALine > 0)
            line.append(":").append(std::to_string(ALine));
        line.append(": ").append(AText);
        FProblems.push_back(std::move(line));
    }
    void AddAt(const std::string& ASection, const std::string& AKey, const std::string& AText) {
        // A key that is missing has no line, so the problem points to its section's header, and
        // without a section to the file alone.
        const int line = FLines.Key(ASection, AKey);
        Add(line ? line : FLines.Section(ASection), AText);
    }

    // A number key's value: false (and a problem) when it is there but is
    // not a number the reader takes.
    bool Number(const std::string& ASection, const std::string& AKey, const std::string& AWhat,
                const std::string& AOf, std::int32_t& AValue) {
        // A missing key is no problem here; a caller that requires one tests for it separately.
        // AValue may be used only when the result is true.
        if (!FIniFile.ValueExists(ASection, AKey))
            return false;
        const std::string text = FIniFile.ReadString(ASection, AKey, "");
        if (TryTextToInt(text, AValue))
            return true;
        AddAt(ASection, AKey,
              AWhat + " \"" + text + "\"" + AOf + " is not a number; it is read as its default");
        return false;
    }

    void Port(const std::string& ASection, const std::string& AKey, const std::string& AWhat,
              const std::string& AOf, bool AZeroAllowed) {
        // The message shows the low 16 bits as the port used: 65616 is reported as 80, and -1 as
        // 65535. A missing or unreadable number ends at the first condition.
        std::int32_t port = 0;
        if (Number(ASection, AKey, AWhat, AOf, port) && (port < (AZeroAllowed ? 0 : 1) || port > 65535))
            AddAt(ASection, AKey,
                  AWhat + " " + std::to_string(port) + AOf + " is outside " + (AZeroAllowed ? "0" : "1") +
                      " to 65535; the port used is " + std::to_string(port & 0xFFFF));
    }

    void Reflector(const TReflectorSettings& ASettings) {
        const std::string& name = ASettings.ReflectorName();
        const std::string of = " of reflector \"" + name + "\"";
        // Shared by the checks below; a value left from an earlier key does no harm, because each
        // reads it only after Number has returned true.
        std::int32_t value = 0;
        // The result is dropped, since any number will do; the call is made for the problem it
        // adds when the text is no number.
        Number(name, "Enabled", "Enabled", of, value);
        if (Number(name, "Type", "Type", of, value) && value != refTCP && value != refUDP)
            AddAt(name, "Type",
                  "Type " + std::to_string(value) + of + " is neither 0 (TCP) nor 1 (UDP): it never starts");
        // Port stays silent about a missing key, so its absence has to be caught here.
        if (!FIniFile.ValueExists(name, "MappedPort"))
            AddAt(name, "MappedPort", "reflector \"" + name + "\" has no MappedPort");
        else
            Port(name, "MappedPort", "MappedPort", of, false);
        if (IsBlank(ASettings.MappedHost()))
            AddAt(name, "MappedHost", "reflector \"" + name + "\" has no MappedHost");
        else if (const std::string error = SettingsValueError(name, MappedHostField, ASettings.MappedHost());
                 !error.empty())
            AddAt(name, "MappedHost", error);
        if (const std::string error =
                TReflectorSettings::AllowedClientsError(name, ASettings.AllowedClients());
            !error.empty())
            AddAt(name, "AllowedClients", error + "; the reflector does not start");
        if (Number(name, "MaxConnections", "MaxConnections", of, value) && value < 0)
            AddAt(name, "MaxConnections",
                  TReflectorSettings::MaxConnectionsError(name, value) + "; the reflector does not start");
        TStringList sections;
        TReflectorSettings::ReadListSection(FIniFile, name + ".Bindings", sections);
        // The index matters beyond the loop: BindingAddressField needs the binding's place in the
        // list.
        for (std::size_t i = 0; i < sections.size(); ++i) {
            const std::string& section = sections[i];
            const std::string binding = "binding " + section + of;
            // With no section there is no port or address to check, so the loop moves on after the
            // one problem.
            if (!FIniFile.SectionExists(section)) {
                AddAt(name + ".Bindings", section,
                      binding + " has no section [" + section +
                          "]; it listens on 0.0.0.0 at the mapped port");
                continue;
            }
            Port(section, "Port", "Port", " of " + binding, true);
            if (const std::string error = SettingsValueError(name, BindingAddressField(i),
                                                             FIniFile.ReadString(section, "IP", "0.0.0.0"));
                !error.empty())
                AddAt(section, "IP", error);
        }
    }

private:
    const std::string& FFileName;
    const TIniFile& FIniFile;
    const TLineIndex& FLines;
    std::vector<std::string>& FProblems;
};

// The problems, and the loaded set when the file loads.
std::vector<std::string> CheckFile(const std::string& AFileName, TReflectors& AReflectors, bool& ALoaded) {
    std::vector<std::string> problems;
    // Set to true only after LoadSettings has returned, so each early return tells the caller not
    // to use AReflectors.
    ALoaded = false;
    std::error_code error;
    // With the error_code argument exists doesn't throw; a path that can't be examined counts as
    // not existing.
    if (!std::filesystem::exists(platform::PathFromUtf8(AFileName), error)) {
        problems.push_back(AFileName + ": the file does not exist; the service would start no reflector");
        return problems;
    }
    if (const int code = platform::FileReadError(AFileName); code != 0) {
        problems.push_back(AFileName + ": " + platform::SystemErrorText(code));
        return problems;
    }
    // Built before the load, so that its problems are reported even when the load fails and the
    // handler below can look up the failing entry's line.
    const TLineIndex lines(AFileName, platform::DecodeTextFile(ReadFile(AFileName)), problems);
    AReflectors.SetFileName(AFileName);
    try {
        AReflectors.LoadSettings();
    } catch (const std::exception& e) {
        // The entry that failed is the first one the set does not hold.
        TStringList names;
        const TIniFile iniFile(AFileName);
        TReflectorSettings::ReadListSection(iniFile, "Reflectors", names);
        // With three names listed and one loaded, the failing entry is names[1]. When the count
        // reaches the list's end the failure belongs to no entry, and the problem goes without a
        // line number.
        const std::size_t failed = AReflectors.Settings().size();
        const int line = failed < names.size() ? lines.Key("Reflectors", names[failed]) : 0;
        problems.push_back(AFileName + (line ? ":" + std::to_string(line) : std::string()) + ": " + e.what() +
                           "; the service would not start");
        return problems;
    }
    ALoaded = true;
    // The loaded settings no longer show whether a value was missing or unreadable, so the checker
    // gets the raw file as well.
    const TIniFile iniFile(AFileName);
    TFileChecker checker(AFileName, iniFile, lines, problems);
    TStringList names;
    for (const auto& settings : AReflectors.Settings())
        names.push_back(settings->ReflectorName());
    for (std::size_t i = 0; i < names.size(); ++i) {
        TStringList others = names;
        // Removes by position and not by value, so a second entry of the same name stays in the
        // list to be compared with.
        others.erase(others.begin() + static_cast<std::ptrdiff_t>(i));
        if (const std::string refusal = ReflectorNameError(names[i], others); !refusal.empty())
            checker.AddAt("Reflectors", names[i], refusal);
    }
    for (const auto& settings : AReflectors.Settings())
        checker.Reflector(*settings);
    return problems;
}

// "tcp 1.2.3.4:80" for every binding the running service listens on; empty
// when no service answers.
std::set<std::string> ServiceBindings(const std::string& AChannelPath) {
    std::set<std::string> result;
    std::string answer;
    // Any outcome but an answer gives an empty set, and PreFlight then tries to bind every
    // address.
    if (TControlChannel::Ask(AChannelPath, R"({"request":"status"})", answer, 2000) !=
        TControlChannel::arAnswered)
        return result;
    const auto document = nlohmann::json::parse(answer, nullptr, false);
    if (!document.is_object() || !document.contains("reflectors") || !document["reflectors"].is_array())
        return result;
    for (const auto& reflector : document["reflectors"]) {
        if (!reflector.is_object() || !reflector.contains("bindings") || !reflector["bindings"].is_array())
            continue;
        const std::string type = reflector.value("type", "tcp");
        // The text built here must match, character for character, the key that PreFlight makes
        // from a type and a ListeningBindings entry; otherwise the service's own ports would look
        // taken.
        for (const auto& binding : reflector["bindings"])
            if (binding.is_object() && binding.value("listening", false))
                result.insert(type + " " + binding.value("address", "") + ":" +
                              std::to_string(binding.value("port", 0)));
    }
    return result;
}

// Empty when a socket of the kind can be bound at AAddress ("ip:port", the
// address of either family).
std::string BindError(bool AUdp, const std::string& AAddress) {
    // Splits at the last colon, so an IPv6 address keeps its own: "::1:80" gives "::1" and 80.
    // Callers must pass a number after it, or stoi throws.
    const std::size_t colon = AAddress.rfind(':');
    platform::TSocketAddress address;
    if (!platform::ParseIPAddress(AAddress.substr(0, colon), address))
        return std::string("\"").append(AAddress, 0, colon).append("\" is not an IP address");
    address.Port = static_cast<std::uint16_t>(std::stoi(AAddress.substr(colon + 1)));
    int error = 0;
    const platform::TSocket socket = platform::OpenSocket(AUdp, error, address.IPv6);
    if (socket == platform::InvalidSocket)
        return platform::SystemErrorText(error);
    // As the mapper binds its listeners: an IPv6 one takes IPv6 alone.
    if (address.IPv6)
        error = platform::SetIPv6Only(socket, true);
    // Socket options have to be set before the bind to count for it. An error from the IPv6 step
    // skips both this and the bind and is the one reported.
    if (!error && platform::SystemReuseAddressDefault(AUdp))
        platform::SetReuseAddress(socket, true);
    if (!error)
        error = platform::Bind(socket, address);
    // The socket is bound but never listens, and closing it at once leaves the port to the
    // service.
    platform::CloseSocket(socket);
    return error ? platform::SystemErrorText(error) : std::string();
}

// The mapped host's addresses in the order the reflector tries them: an
// address as it stands, "localhost" as 127.0.0.1, any other name as the
// system resolver answers it (both families). 0 or the resolver's error.
int MappedAddresses(const std::string& AHost, std::vector<platform::TSocketAddress>& AAddresses,
                    std::string& AErrorText) {
    AAddresses.clear();
    platform::TSocketAddress address;
    // The parse of the name as an address comes first; only "localhost" then fills address by the
    // second parse. It never reaches the resolver, so ::1 isn't tried for it.
    if (platform::ParseIPAddress(AHost, address) ||
        (SameTextAscii(AHost, "localhost") && platform::ParseIPAddress("127.0.0.1", address))) {
        AAddresses.push_back(address);
        return 0;
    }
    return platform::ResolveAddresses(AHost, AAddresses, AErrorText);
}

// Empty when AAddress (its port set) takes a TCP connection within
// ConnectCheckMs.
std::string ConnectError(const platform::TSocketAddress& AAddress) {
    int error = 0;
    const platform::TSocket socket = platform::OpenSocket(false, error, AAddress.IPv6);
    if (socket == platform::InvalidSocket)
        return platform::SystemErrorText(error);
    bool inProgress = false;
    error = platform::StartConnect(socket, AAddress, inProgress);
    // A connection may be complete at once, and then there is nothing to wait for. Otherwise no
    // ready socket within the limit is a timeout, and a ready one still has to be asked, as a
    // refused connection ends the wait too.
    if (!error && inProgress) {
        bool ready = false;
        const int count = platform::WaitSockets(&socket, &ready, 1, true, ConnectCheckMs, error);
        if (count == 0)
            error = platform::ErrorTimedOut();
        else if (count > 0)
            error = platform::ConnectResult(socket);
    }
    platform::CloseSocket(socket);
    return error ? platform::SystemErrorText(error) : std::string();
}

// As the reflector connects: each address in turn until one takes the
// connection; the failure named is the last address's.
std::string ConnectError(std::vector<platform::TSocketAddress> AAddresses, std::uint16_t APort) {
    // Stands as the result when the list is empty. The list is taken by value, so setting the port
    // leaves the caller's addresses alone.
    std::string error = "no address";
    for (platform::TSocketAddress& address : AAddresses) {
        address.Port = APort;
        error = ConnectError(address);
        if (error.empty())
            break;
    }
    return error;
}

// Gathers every fault instead of stopping at the first, so one run shows them all. The result must
// begin with "ok" exactly when there is none, because RunCheckCommand judges by that prefix.
std::string PreFlight(const TReflectorSettings& ASettings, const std::set<std::string>& AHeld) {
    const bool udp = ASettings.ReflectorType() == refUDP;
    if (!udp && ASettings.ReflectorType() != refTCP)
        return "failed: its type is neither TCP nor UDP";
    std::vector<std::string> faults, notes;
    for (const std::string& binding : ListeningBindings(ASettings)) {
        // Binding an address that the running service listens on would normally fail, though
        // nothing is wrong with the settings; it becomes a note, which doesn't fail the check.
        if (AHeld.count((udp ? "udp " : "tcp ") + binding)) {
            notes.push_back(binding + " held by the running service");
            continue;
        }
        if (const std::string error = BindError(udp, binding); !error.empty())
            faults.push_back(binding + ": " + error);
    }
    // The reflector would not start with these.
    if (const std::string error = TReflectorSettings::AllowedClientsError("", ASettings.AllowedClients());
        !error.empty())
        faults.push_back(error);
    if (const std::string error = TReflectorSettings::MaxConnectionsError("", ASettings.MaxConnections());
        !udp && !error.empty())
        faults.push_back(error);
    // Keeps the low 16 bits, as the message in TFileChecker::Port says: 65616 becomes 80, and
    // 65536 becomes 0 and is a fault below.
    const std::uint16_t port = static_cast<std::uint16_t>(ASettings.MappedPort());
    std::vector<platform::TSocketAddress> addresses;
    std::string resolveError;
    // Each step needs the one before it: the resolver fills addresses, and the connection uses
    // them with a port other than 0. UDP ends after the port test, since it has no handshake that
    // would show whether the host accepts.
    if (IsBlank(ASettings.MappedHost()))
        faults.push_back("no mapped host");
    else if (MappedAddresses(Trim(ASettings.MappedHost()), addresses, resolveError) != 0)
        faults.push_back("mapped host " + ASettings.MappedHost() + " does not resolve: " + resolveError);
    else if (port == 0)
        faults.push_back("mapped port 0");
    else if (!udp)
        if (const std::string error = ConnectError(addresses, port); !error.empty())
            faults.push_back("mapped host " + ASettings.MappedHost() + ":" + std::to_string(port) +
                             " does not accept a connection: " + error);
    auto join = [](const std::vector<std::string>& AParts) {
        std::string text;
        for (const std::string& part : AParts)
            text += (text.empty() ? "" : "; ") + part;
        return text;
    };
    if (!faults.empty())
        return "failed: " + join(faults) + (notes.empty() ? std::string() : " (" + join(notes) + ")");
    return notes.empty() ? "ok" : "ok (" + join(notes) + ")";
}

} // namespace

std::vector<std::string> SettingsFileProblems(const std::string& AFileName) {
    TReflectors reflectors;
    bool loaded = false;
    return CheckFile(AFileName, reflectors, loaded);
}

int RunCheckCommand(const std::string& AFileName, const std::string& AChannelPath, std::ostream& AOut) {
    // Has to come before the first call that opens a socket or resolves a name; Windows refuses
    // those until its socket library is started.
    platform::SocketsStartup();
    TReflectors reflectors;
    bool loaded = false;
    const std::vector<std::string> problems = CheckFile(AFileName, reflectors, loaded);
    for (const std::string& problem : problems)
        AOut << problem << "\n";
    // A problem in the file alone gives exit status 1, even when every reflector then passes its
    // trial.
    bool passed = problems.empty();
    // The reason is already printed, and without a loaded set there is nothing to try.
    if (!loaded)
        return 1;
    // Asked once, so all reflectors are compared with the same state of the service.
    const std::set<std::string> held = ServiceBindings(AChannelPath);
    for (const auto& settings : reflectors.Settings()) {
        std::string result = "disabled, not checked";
        if (settings->Enabled()) {
            result = PreFlight(*settings, held);
            // rfind from position 0 is a "starts with" test, so "ok (... held by the running
            // service)" passes too. PreFlight has run before this line, so an earlier failure
            // doesn't skip later reflectors.
            passed = passed && result.rfind("ok", 0) == 0;
        }
        std::string line = settings->ReflectorName() + ": " + result;
        // Names and system error texts may hold line breaks; blanking them keeps one line per
        // reflector.
        for (char& c : line)
            if (static_cast<unsigned char>(c) < 32)
                c = ' ';
        AOut << line << "\n";
    }
    // An empty set is reported but leaves the exit status as it is.
    if (reflectors.Settings().empty())
        AOut << AFileName << ": no reflector\n";
    return passed ? 0 : 1;
}
