#include "engine/IniFileU.h"
#include "engine/ReflectorsU.h"

namespace {

const char* const NameNotSpecified = "Name has not been specified";
const char* const ReflectorsSection = "Reflectors";

std::string BindingsSection(const std::string& AName) {
    return AName + ".Bindings";
}

} // namespace

void TReflectorSettings::AddBindings(const std::string& AIP, std::int32_t APort) {
    auto binding = std::make_unique<TReflectorBinding>();
    binding->SetPort(APort);
    binding->SetIP(AIP);
    FReflectorBindings.push_back(std::move(binding));
}

void TReflectorSettings::ResetDefaults(bool AKeepName) {
    FEnabled = true;
    FReflectorType = refTCP;
    FMappedPort = 0;
    FMappedHost = "localhost";
    FReflectorBindings.clear();
    if (!AKeepName)
        FReflectorName.clear();
}

void TReflectorSettings::LoadFromIni(const TIniFile& AIniFile) {
    ResetDefaults(true);
    const std::string& name = FReflectorName;
    if (IsBlank(name))
        throw EReflectorException(NameNotSpecified);
    FEnabled = AIniFile.ReadBool(name, "Enabled", true);
    FReflectorType = static_cast<TReflectorType>(AIniFile.ReadInteger(name, "Type", 0) & 0xFF);
    FMappedPort = AIniFile.ReadInteger(name, "MappedPort", 0);
    FMappedHost = AIniFile.ReadString(name, "MappedHost", "");
    TStringList sections;
    AIniFile.ReadSection(BindingsSection(name), sections);
    for (const std::string& section : sections)
        AddBindings(AIniFile.ReadString(section, "IP", "0.0.0.0"),
                    AIniFile.ReadInteger(section, "Port", FMappedPort));
}

void TReflectorSettings::SaveToIni(TIniFile& AIniFile) const {
    const std::string& name = FReflectorName;
    if (IsBlank(name))
        throw EReflectorException(NameNotSpecified);
    AIniFile.WriteString(ReflectorsSection, name, "");
    AIniFile.WriteBool(name, "Enabled", FEnabled);
    AIniFile.WriteInteger(name, "Type", FReflectorType);
    AIniFile.WriteInteger(name, "MappedPort", FMappedPort);
    AIniFile.WriteString(name, "MappedHost", FMappedHost);
    const std::string bindings = BindingsSection(name);
    AIniFile.EraseSection(bindings);
    for (std::size_t i = 0; i < FReflectorBindings.size(); ++i) {
        const std::string section = bindings + "." + std::to_string(i);
        AIniFile.WriteString(bindings, section, "");
        AIniFile.WriteString(section, "IP", FReflectorBindings[i]->IP());
        AIniFile.WriteInteger(section, "Port", FReflectorBindings[i]->Port());
    }
}
