/*
 * Turns one reflector's settings into ini sections and back, and decides which names and values
 * such a file can carry. The reflector's name is its section name, so it must be set before
 * loading or saving. Saving checks the values first, then writes the list entry, the settings and
 * one section per binding; loading resets the object and follows the same path. Comparing and
 * copying settings reuse that save in memory, so two reflectors are equal when their saved texts
 * are.
 */
#include "engine/IniFileU.h"
#include "engine/ReflectorsU.h"

#include "platform/TextCodec.h"
#include "portmap/IdAllowedClients.h"

#include <algorithm>
#include <iterator>
#include <optional>

namespace {

const char* const NameNotSpecified = "Name has not been specified";
const char* const ReflectorsSection = "Reflectors";
const char* const BindingsSuffix = ".Bindings";

// The keys SaveToIni writes into a reflector's own section.
constexpr const char* EnabledKey = "Enabled";
constexpr const char* TypeKey = "Type";
constexpr const char* MappedPortKey = "MappedPort";
constexpr const char* MappedHostKey = "MappedHost";
// Optional: written only when not at their defaults, so a file that never
// used session mode is saved as it always was.
constexpr const char* UDPSessionsKey = "UDPSessions";
constexpr const char* UDPIdleTimeoutKey = "UDPIdleTimeout";
constexpr const char* AllowedClientsKey = "AllowedClients";
constexpr const char* MaxConnectionsKey = "MaxConnections";
// ReadListSection filters by this table, so a new key in SaveToIni belongs here too; left out, it
// could be read as the name of a binding section.
constexpr const char* SettingsKeys[] = {EnabledKey,        TypeKey,          MappedPortKey,
                                        MappedHostKey,     UDPSessionsKey,   UDPIdleTimeoutKey,
                                        AllowedClientsKey, MaxConnectionsKey};

std::string BindingsSection(const std::string& AName) {
    return AName + BindingsSuffix;
}

// M when AName is M + ".Bindings" or M + ".Bindings." + a number: the name of a
// section that reflector M's bindings may use.
std::optional<std::string> BindingsOwner(std::string_view AName) {
    // Skips a trailing number. In "Web.Bindings.12" the last non-digit is the dot at 12, so the
    // name is cut there and the owner is "Web". An empty or all-digit name has no such character
    // and no owner.
    std::size_t end = AName.find_last_not_of("0123456789");
    if (end == std::string_view::npos)
        return std::nullopt;
    if (end + 1 < AName.size()) {
        if (AName[end] != '.')
            return std::nullopt;
    } else {
        // No number follows, so the whole name must end in the suffix: end becomes the length.
        // "Web.Bindings" yields "Web", while "Web.Bindings." fails the comparison because of its
        // last dot.
        ++end;
    }
    const std::string_view suffix = BindingsSuffix;
    if (end < suffix.size() || !SameTextAscii(AName.substr(end - suffix.size(), suffix.size()), suffix))
        return std::nullopt;
    return std::string(AName.substr(0, end - suffix.size()));
}

bool HoldsControlCharacters(std::string_view AName) {
    for (std::size_t i = 0; i < AName.size(); ++i) {
        // Made unsigned because a plain char may be signed, and each byte from 0x80 up would then
        // be negative and count as below 0x20. With the cast, "é" (C3 A9) passes and U+0085 (C2
        // 85) is refused.
        const auto c = static_cast<unsigned char>(AName[i]);
        // C0 and DEL, and the C1 controls U+0080 to U+009F (C2 80 to C2 9F).
        if (c < 0x20 || c == 0x7F ||
            (c == 0xC2 && i + 1 < AName.size() && static_cast<unsigned char>(AName[i + 1]) < 0xA0))
            return true;
    }
    return false;
}

// Why a line of the file cannot carry AText (a control character could end
// the line or be lost, bytes that are not UTF-8 are reread as another
// encoding), or null when it can. Shared by the name rule and the value rule,
// so both refuse the same text in the same words.
const char* TextCarryError(std::string_view AText) {
    if (HoldsControlCharacters(AText))
        return "cannot hold control characters";
    if (!platform::IsValidUtf8(AText))
        return "is not valid UTF-8 text";
    return nullptr;
}

// The names of a set of reflectors, indexed so that checking one name costs
// the same whatever the size of the set.
class TReflectorNameIndex {
public:
    explicit TReflectorNameIndex(const TStringList& ANames) {
        for (const std::string& name : ANames) {
            // The count starts at 0 and is raised for first and repeated names alike; try_emplace
            // keeps the first spelling. "Web" and "web" therefore share one entry with a count of
            // 2.
            ++FNames.try_emplace(name, TEntry{name, 0}).first->second.Count;
            if (const auto owner = BindingsOwner(name))
                FBindingsSectionNames.try_emplace(*owner, name);
        }
    }

    // AOwnEntries: how many of the indexed names are the entry named AName
    // itself (1 when a whole set checks its own names, 0 for a name beside
    // the others).
    std::string Error(const std::string& AName, int AOwnEntries) const {
        const auto refuse = [&](const std::string& AReason) {
            return "The reflector name \"" + AName + "\" " + AReason;
        };
        // Returned without the usual prefix, since there is no name worth quoting.
        if (IsBlank(AName))
            return NameNotSpecified;
        if (const char* reason = TextCarryError(AName))
            return refuse(reason);
        if (Trim(AName) != AName)
            return refuse("cannot begin or end with a blank");
        // The name is written both as a key in the list and as a section header, so the characters
        // that give a line of the file its structure are kept out of it.
        if (AName[0] == '[' || AName[0] == ';')
            return refuse("cannot begin with \"[\" or \";\"");
        if (AName.find_first_of("=]") != std::string::npos)
            return refuse("cannot hold \"=\" or \"]\"");
        if (AName.size() > MaxReflectorNameLength)
            return refuse("is longer than " + std::to_string(MaxReflectorNameLength) +
                          " bytes, too long for its log file name");
        // Its settings would land in the section that holds the list, and each key there is read
        // as a reflector's name.
        if (SameTextAscii(AName, ReflectorsSection))
            return refuse("is reserved for the list of reflectors");
        // In a set checked against itself, "Web" alone gives 1 > 1 and passes, while "Web" with
        // "web" gives 2 > 1 and is refused. For a name beside the others, a single match is enough
        // (1 > 0).
        const auto same = FNames.find(AName);
        if (same != FNames.end() && same->second.Count > AOwnEntries)
            return refuse("is already used by another reflector");
        // With "Web" in the set, "Web.Bindings.0" is refused: it is the section where Web saves
        // its first binding. An owner is always shorter than the name itself, so a name never
        // collides with its own entry here.
        if (const auto owner = BindingsOwner(AName)) {
            const auto other = FNames.find(*owner);
            if (other != FNames.end())
                return refuse("collides with the binding sections of reflector \"" + other->second.Name +
                              "\"");
        }
        // The same collision from the other side: "Web" is refused when "Web.Bindings.0" is
        // already in the set.
        const auto user = FBindingsSectionNames.find(AName);
        if (user != FBindingsSectionNames.end())
            return refuse("collides with reflector \"" + user->second +
                          "\", named like one of its binding sections");
        return std::string();
    }

private:
    struct TEntry {
        std::string Name;
        int Count;
    };
    // Each name with how often it occurs, in any letter case.
    TIniNameMap<TEntry> FNames;
    // For each name M, a name of the set that names one of M's binding sections.
    TIniNameMap<std::string> FBindingsSectionNames;
};

} // namespace

// AOtherNames must leave out the reflector's own present name, or keeping that name would count as
// a duplicate.
std::string ReflectorNameError(const std::string& AName, const TStringList& AOtherNames) {
    return TReflectorNameIndex(AOtherNames).Error(AName, 0);
}

// Reports the first bad name in list order, or an empty string when all pass. One index serves the
// whole list, so the cost does not grow with the square of its length.
std::string ReflectorNamesError(const TStringList& ANames) {
    const TReflectorNameIndex index(ANames);
    for (const std::string& name : ANames) {
        std::string error = index.Error(name, 1);
        if (!error.empty())
            return error;
    }
    return std::string();
}

// An empty result means the value can be saved. The reflector's name is left out of the message
// when it is empty.
std::string SettingsValueError(const std::string& AReflectorName, const std::string& AField,
                               const std::string& AValue) {
    const char* reason = TextCarryError(AValue);
    if (!reason)
        return std::string();
    std::string message = "The " + AField;
    if (!AReflectorName.empty())
        message += " of reflector \"" + AReflectorName + "\"";
    return message + " " + reason;
}

// Stops at the first refusal, so a later check never overwrites an earlier message. SaveToIni
// throws this text as it stands.
std::string TReflectorSettings::ValuesError() const {
    std::string error = SettingsValueError(FReflectorName, MappedHostField, FMappedHost);
    for (std::size_t i = 0; i < FReflectorBindings.size() && error.empty(); ++i)
        error = SettingsValueError(FReflectorName, BindingAddressField(i), FReflectorBindings[i]->IP());
    if (error.empty())
        error = AllowedClientsError(FReflectorName, FAllowedClients);
    if (error.empty())
        error = MaxConnectionsError(FReflectorName, FMaxConnections);
    return error;
}

std::string TReflectorSettings::AllowedClientsError(const std::string& AReflectorName,
                                                    const std::string& AText) {
    std::string error = SettingsValueError(AReflectorName, AllowedClientsField, AText);
    if (!error.empty())
        return error;
    // Parsed only to learn whether the text is readable; the list is dropped and the setting stays
    // the text as entered.
    TIdAllowedClients list;
    if (list.Parse(AText, error))
        return std::string();
    std::string message = "The " + std::string(AllowedClientsField);
    if (!AReflectorName.empty())
        message += " of reflector \"" + AReflectorName + "\"";
    return message + " cannot be read: " + error;
}

std::string TReflectorSettings::MaxConnectionsError(const std::string& AReflectorName, std::int32_t AValue) {
    if (AValue >= 0)
        return std::string();
    std::string message = "The connection limit";
    if (!AReflectorName.empty())
        message += " of reflector \"" + AReflectorName + "\"";
    return message + " cannot be negative (" + std::to_string(AValue) + "); 0 is no limit";
}

std::string TReflectorSettings::UDPIdleTimeoutError(std::int32_t ASeconds) {
    if (ASeconds >= MinUDPIdleTimeout && ASeconds <= MaxUDPIdleTimeout)
        return std::string();
    return "The UDP idle timeout of " + std::to_string(ASeconds) + " seconds is outside " +
           std::to_string(MinUDPIdleTimeout) + " to " + std::to_string(MaxUDPIdleTimeout);
}

void TReflectorSettings::AddBindings(const std::string& AIP, std::int32_t APort) {
    auto binding = std::make_unique<TReflectorBinding>();
    binding->SetPort(APort);
    binding->SetIP(AIP);
    FReflectorBindings.push_back(std::move(binding));
}

// Also empties the bindings, without which a second load would append to those of the first. The
// name can be kept because LoadFromIni needs it to find the section.
void TReflectorSettings::ResetDefaults(bool AKeepName) {
    FEnabled = true;
    FReflectorType = refTCP;
    FMappedPort = 0;
    FMappedHost = "localhost";
    FUDPSessions = false;
    FUDPIdleTimeout = DefaultUDPIdleTimeout;
    FAllowedClients.clear();
    FMaxConnections = 0;
    FReflectorBindings.clear();
    if (!AKeepName)
        FReflectorName.clear();
}

void TReflectorSettings::ReadListSection(const TIniFile& AIniFile, const std::string& ASection,
                                         TStringList& AKeys) {
    AIniFile.ReadSection(ASection, AKeys);
    // Only a section that is also a listed reflector's name can mix its settings with list keys.
    // If "Web" and "Web.Bindings" are both listed, the key "MappedPort" of the second would
    // otherwise give Web an extra binding on 0.0.0.0.
    if (!AIniFile.ValueExists(ReflectorsSection, ASection))
        return;
    std::erase_if(AKeys, [](const std::string& AKey) {
        return std::any_of(std::begin(SettingsKeys), std::end(SettingsKeys),
                           [&](const char* ASettingsKey) { return SameTextAscii(AKey, ASettingsKey); });
    });
}

void TReflectorSettings::LoadFromIni(const TIniFile& AIniFile) {
    ResetDefaults(true);
    const std::string& name = FReflectorName;
    if (IsBlank(name))
        throw EReflectorException(NameNotSpecified);
    FEnabled = AIniFile.ReadBool(name, EnabledKey, true);
    // Only the low byte of the stored number counts: 257 reads as 1.
    FReflectorType = static_cast<TReflectorType>(AIniFile.ReadInteger(name, TypeKey, 0) & 0xFF);
    FMappedPort = AIniFile.ReadInteger(name, MappedPortKey, 0);
    // A missing key gives an empty host, not the "localhost" that ResetDefaults has just set.
    FMappedHost = AIniFile.ReadString(name, MappedHostKey, "");
    FUDPSessions = AIniFile.ReadBool(name, UDPSessionsKey, false);
    FUDPIdleTimeout = AIniFile.ReadInteger(name, UDPIdleTimeoutKey, DefaultUDPIdleTimeout);
    FAllowedClients = AIniFile.ReadString(name, AllowedClientsKey, "");
    FMaxConnections = AIniFile.ReadInteger(name, MaxConnectionsKey, 0);
    TStringList sections;
    ReadListSection(AIniFile, BindingsSection(name), sections);
    // Each key names a section. The mapped port must have been read by now, since a section
    // without "Port" takes it: with a mapped port of 8080, the binding listens on 8080.
    for (const std::string& section : sections)
        AddBindings(AIniFile.ReadString(section, "IP", "0.0.0.0"),
                    AIniFile.ReadInteger(section, "Port", FMappedPort));
}

void TReflectorSettings::SaveToIni(TIniFile& AIniFile) const {
    const std::string& name = FReflectorName;
    if (IsBlank(name))
        throw EReflectorException(NameNotSpecified);
    // Checked before the first write, so a refused value leaves nothing behind.
    const std::string refusal = ValuesError();
    if (!refusal.empty())
        throw EReflectorException(refusal);
    // The key alone carries the name; the value stays empty.
    AIniFile.WriteString(ReflectorsSection, name, "");
    AIniFile.WriteBool(name, EnabledKey, FEnabled);
    AIniFile.WriteInteger(name, TypeKey, FReflectorType);
    AIniFile.WriteInteger(name, MappedPortKey, FMappedPort);
    AIniFile.WriteString(name, MappedHostKey, FMappedHost);
    // A key at its default is taken out rather than left from an earlier save.
    if (FUDPSessions)
        AIniFile.WriteBool(name, UDPSessionsKey, true);
    else
        AIniFile.DeleteKey(name, UDPSessionsKey);
    if (FUDPIdleTimeout != DefaultUDPIdleTimeout)
        AIniFile.WriteInteger(name, UDPIdleTimeoutKey, FUDPIdleTimeout);
    else
        AIniFile.DeleteKey(name, UDPIdleTimeoutKey);
    // A blank list counts as none, so spaces alone save the same as an empty text and SameSettings
    // sees no difference.
    if (!IsBlank(FAllowedClients))
        AIniFile.WriteString(name, AllowedClientsKey, FAllowedClients);
    else
        AIniFile.DeleteKey(name, AllowedClientsKey);
    if (FMaxConnections != 0)
        AIniFile.WriteInteger(name, MaxConnectionsKey, FMaxConnections);
    else
        AIniFile.DeleteKey(name, MaxConnectionsKey);
    const std::string bindings = BindingsSection(name);
    // Erased before it is rewritten, so that going from three bindings to one leaves no keys for
    // the other two; LoadFromIni reads only the sections listed here.
    AIniFile.EraseSection(bindings);
    for (std::size_t i = 0; i < FReflectorBindings.size(); ++i) {
        const std::string section = bindings + "." + std::to_string(i);
        AIniFile.WriteString(bindings, section, "");
        AIniFile.WriteString(section, "IP", FReflectorBindings[i]->IP());
        AIniFile.WriteInteger(section, "Port", FReflectorBindings[i]->Port());
    }
}

namespace {
// The entry as the file holds it; false when the file cannot carry it.
bool SettingsText(const TReflectorSettings& ASettings, TIniFile& AIniFile, std::string& AText) {
    try {
        // AIniFile should come in empty, as AText takes everything it holds. A blank name or a
        // refused value throws and ends as false.
        ASettings.SaveToIni(AIniFile);
        AText = AIniFile.Text();
        return true;
    } catch (const std::exception&) {
        return false;
    }
}
} // namespace

// Letter case in the name counts, as the texts are compared exactly. Settings that cannot be saved
// equal nothing, not even themselves, so a caller then treats them as changed.
bool SameSettings(const TReflectorSettings& A, const TReflectorSettings& B) {
    // Held only in memory: an object with no file to write to.
    TIniFile fileA(std::string(), false), fileB(std::string(), false);
    std::string textA, textB;
    const bool same = SettingsText(A, fileA, textA) && SettingsText(B, fileB, textB) && textA == textB;
    fileA.DiscardChanges();
    fileB.DiscardChanges();
    return same;
}

// Null when the settings cannot be saved, so callers must test the result. The copy holds what a
// load of the file would give, not a field-by-field duplicate.
std::unique_ptr<TReflectorSettings> CopySettings(const TReflectorSettings& ASettings) {
    TIniFile file(std::string(), false);
    std::string text;
    std::unique_ptr<TReflectorSettings> copy;
    const bool carried = SettingsText(ASettings, file, text);
    // The load below still reads from this object, so this relies on discarding to leave the
    // content in memory.
    file.DiscardChanges();
    if (carried) {
        copy = std::make_unique<TReflectorSettings>();
        copy->SetReflectorName(ASettings.ReflectorName());
        copy->LoadFromIni(file);
    }
    return copy;
}

// Gives "address:port" texts in binding order; without bindings, the reflector listens on all IPv4
// addresses at its mapped port. Ports are cut to 16 bits, so 65616 appears as 80. An IPv6 address
// gets no brackets, so a reader must split at the last colon.
TStringList ListeningBindings(const TReflectorSettings& ASettings) {
    TStringList result;
    if (ASettings.Bindings().empty())
        result.push_back("0.0.0.0:" + std::to_string(ASettings.MappedPort() & 0xFFFF));
    for (const auto& binding : ASettings.Bindings())
        result.push_back(binding->IP() + ":" + std::to_string(binding->Port() & 0xFFFF));
    return result;
}
