#include "engine/IniFileU.h"
#include "engine/ReflectorsU.h"
#include "platform/Files.h"
#include "platform/Folders.h"

namespace {
const char* const ReflectorsSection = "Reflectors";
const char* const SettingsFileName = "reflectors.ini";
} // namespace

TReflectors::TReflectors() : FFileName(GetDataFolder() + SettingsFileName) {}

TReflectors::~TReflectors() {
    Stop();
}

void TReflectors::SetFileName(const std::string& AValue) {
    if (!SameTextAscii(AValue, FFileName))
        FFileName = AValue;
}

void TReflectors::LoadSettings() {
    Stop();
    const TIniFile iniFile(FFileName);
    FReflectorSettingsList.clear();
    TStringList names;
    TReflectorSettings::ReadListSection(iniFile, ReflectorsSection, names);
    for (const std::string& name : names) {
        if (FAbortStart)
            break;
        auto settings = std::make_unique<TReflectorSettings>();
        settings->SetReflectorName(name);
        settings->LoadFromIni(iniFile);
        FReflectorSettingsList.push_back(std::move(settings));
    }
}

void TReflectors::SaveSettings(const std::string& AFileName) {
    TStringList names;
    names.reserve(FReflectorSettingsList.size());
    for (const auto& settings : FReflectorSettingsList)
        names.push_back(settings->ReflectorName());
    const std::string refusal = ReflectorNamesError(names);
    if (!refusal.empty())
        throw EReflectorException(refusal);
    if (FReflectorSettingsList.empty()) {
        // Deleting is the whole save here: a file left in place would bring
        // back every reflector just deleted.
        if (!platform::RemoveFile(AFileName))
            throw EIniFileException("Unable to write to " + AFileName);
        return;
    }
    // The new file is built whole in memory and replaces the old one only when
    // complete: a failing entry leaves the previous file untouched.
    TIniFile iniFile(AFileName, false);
    try {
        for (const auto& settings : FReflectorSettingsList)
            settings->SaveToIni(iniFile);
        iniFile.UpdateFile();
    } catch (...) {
        iniFile.DiscardChanges();
        throw;
    }
}

void TReflectors::SaveSettings() {
    SaveSettings(FFileName);
}

bool TReflectors::Start() {
    Stop();
    for (const auto& settings : FReflectorSettingsList) {
        if (FAbortStart)
            break;
        if (!settings->Enabled())
            continue;
        auto reflector = std::make_unique<TReflector>();
        if (reflector->Start(*settings))
            FReflectorList.push_back(std::move(reflector));
        else {
            FFailed.emplace_back(FReflectorList.size(), reflector->Status());
            if (FOnStartFailed && !FAbortStart)
                FOnStartFailed(*settings, reflector->StartError());
        }
    }
    if (FAbortStart.exchange(false)) {
        Stop();
        return false;
    }
    return !FReflectorList.empty();
}

bool TReflectors::Stop() {
    try {
        for (const auto& reflector : FReflectorList)
            reflector->Stop();
        FReflectorList.clear();
        FFailed.clear();
        return true;
    } catch (...) {
        return false;
    }
}

std::vector<TReflectorStatus> TReflectors::Status() const {
    std::vector<TReflectorStatus> result;
    result.reserve(FReflectorList.size() + FFailed.size());
    auto failed = FFailed.begin();
    for (std::size_t i = 0; i <= FReflectorList.size(); ++i) {
        for (; failed != FFailed.end() && failed->first == i; ++failed)
            result.push_back(failed->second);
        if (i < FReflectorList.size())
            result.push_back(FReflectorList[i]->Status());
    }
    return result;
}

std::string TReflectors::GetDataFolder() {
    const std::string folder = GetSpecialFolder(CSIDL_COMMON_APPDATA_ID) + platform::PathDelimiter() +
                               "Tarnwick" + platform::PathDelimiter();
    CheckDirectory(folder, true);
    return folder;
}
