#include "engine/IniFileU.h"
#include "engine/ReflectorsU.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "platform/Sockets.h"

#include <filesystem>
#include <optional>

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
    FReflectorSettingsList.clear();
    ReadSettingsFile(FReflectorSettingsList, true);
}

void TReflectors::ReadSettingsFile(TObjectList<TReflectorSettings>& ASettings, bool AStopOnAbort) {
    const TIniFile iniFile(FFileName);
    TStringList names;
    TReflectorSettings::ReadListSection(iniFile, ReflectorsSection, names);
    for (const std::string& name : names) {
        if (AStopOnAbort && FAbortStart)
            break;
        auto settings = std::make_unique<TReflectorSettings>();
        settings->SetReflectorName(name);
        settings->LoadFromIni(iniFile);
        ASettings.push_back(std::move(settings));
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
        std::string error;
        if (auto reflector = StartOne(*settings, error)) {
            FReflectorList.push_back(std::move(reflector));
            FRunningSettings.push_back(CopySettings(*settings));
        }
    }
    if (FAbortStart.exchange(false)) {
        Stop();
        return false;
    }
    return !FReflectorList.empty();
}

std::unique_ptr<TReflector> TReflectors::StartOne(const TReflectorSettings& ASettings, std::string& AError) {
    auto reflector = std::make_unique<TReflector>();
    if (reflector->Start(ASettings))
        return reflector;
    AError = reflector->StartError();
    FFailed.emplace_back(FReflectorList.size(), reflector->Status());
    if (FOnStartFailed && !FAbortStart)
        FOnStartFailed(ASettings, AError);
    return nullptr;
}

namespace {

// Whether a listener on AAddress ("address:port") and one on AOther could not
// both be bound: the same port on the same address, or on every address of
// the family. An IPv6 listener takes IPv6 alone, so the families never meet.
bool BindingsCollide(const std::string& AAddress, const std::string& AOther) {
    const std::size_t colon = AAddress.rfind(':'), otherColon = AOther.rfind(':');
    if (AAddress.compare(colon, std::string::npos, AOther, otherColon, std::string::npos) != 0)
        return false;
    const std::string ip = AAddress.substr(0, colon), otherIp = AOther.substr(0, otherColon);
    platform::TSocketAddress address, other;
    if (!platform::ParseIPAddress(ip, address) || !platform::ParseIPAddress(otherIp, other))
        return ip == otherIp;
    if (address.IPv6 != other.IPv6)
        return false;
    if (!address.IPv6)
        return address.Address == other.Address || address.Address == 0 || other.Address == 0;
    const platform::TSocketAddress any{};
    return (address.Address6 == other.Address6 && address.ScopeId == other.ScopeId) ||
           address.Address6 == any.Address6 || other.Address6 == any.Address6;
}

bool AnyCollide(const TReflectorSettings& A, const TReflectorSettings& B) {
    if (A.ReflectorType() != B.ReflectorType())
        return false;
    for (const std::string& a : ListeningBindings(A))
        for (const std::string& b : ListeningBindings(B))
            if (BindingsCollide(a, b))
                return true;
    return false;
}

// Whether ANew differs from AOld in its mapped host or port alone, and not in
// where it listens (a reflector without bindings listens at its mapped port).
bool OnlyTargetChanged(const TReflectorSettings& AOld, const TReflectorSettings& ANew) {
    const std::unique_ptr<TReflectorSettings> aligned = CopySettings(ANew);
    if (!aligned)
        return false;
    aligned->SetMappedHost(AOld.MappedHost());
    aligned->SetMappedPort(AOld.MappedPort());
    return SameSettings(AOld, *aligned) && ListeningBindings(AOld) == ListeningBindings(ANew);
}

} // namespace

const char* ReloadActionText(TReloadAction AAction) {
    switch (AAction) {
    case raUnchanged:
        return "unchanged";
    case raStarted:
        return "started";
    case raStopped:
        return "stopped";
    case raRetargeted:
        return "mapped host changed";
    case raRestarted:
        return "restarted";
    case raFailed:
        return "failed";
    default:
        return "disabled";
    }
}

std::vector<TReloadResult> TReflectors::Reload() {
    // A missing file would read as an empty one and stop every reflector:
    // more likely a file being replaced than an intent.
    std::error_code missing;
    if (!std::filesystem::exists(platform::PathFromUtf8(FFileName), missing))
        throw EReflectorException("The file does not exist");
    if (const int error = platform::FileReadError(FFileName); error != 0)
        throw EReflectorException(platform::SystemErrorText(error));
    TObjectList<TReflectorSettings> fresh;
    // Read whole even when a stop has been asked for: the stop comes after
    // the reload, and a part of the file would stop the rest.
    ReadSettingsFile(fresh, false);

    // What runs now, and which entry of the file each one is.
    struct TRunning {
        std::unique_ptr<TReflector> Reflector;
        std::unique_ptr<TReflectorSettings> Settings;
        bool Matched = false;
    };
    std::vector<TRunning> running;
    for (std::size_t i = 0; i < FReflectorList.size(); ++i)
        running.push_back({std::move(FReflectorList[i]), std::move(FRunningSettings[i])});
    FReflectorList.clear();
    FRunningSettings.clear();
    FFailed.clear();

    std::vector<TReloadResult> results(fresh.size());
    std::vector<TRunning*> match(fresh.size(), nullptr);
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        results[i].Name = fresh[i]->ReflectorName();
        for (TRunning& entry : running)
            if (!entry.Matched && SameTextAscii(entry.Reflector->Status().Name, fresh[i]->ReflectorName())) {
                entry.Matched = true;
                match[i] = &entry;
                break;
            }
    }
    // First what goes away, so that its ports are free for what comes.
    std::vector<TReloadResult> gone;
    for (TRunning& entry : running)
        if (!entry.Matched) {
            gone.push_back({entry.Reflector->Status().Name, raStopped, {}});
            entry.Reflector.reset();
        }
    std::vector<std::size_t> restarts, starts;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        const TReflectorSettings& settings = *fresh[i];
        TRunning* old = match[i];
        if (!settings.Enabled()) {
            results[i].Action = old ? raStopped : raDisabled;
            if (old)
                old->Reflector.reset();
        } else if (!old) {
            starts.push_back(i);
        } else if (old->Settings && SameSettings(*old->Settings, settings)) {
            results[i].Action = raUnchanged;
        } else if (old->Settings && OnlyTargetChanged(*old->Settings, settings)) {
            old->Reflector->Retarget(settings.MappedHost(), settings.MappedPort());
            old->Settings = CopySettings(settings);
            results[i].Action = raRetargeted;
            results[i].Detail = settings.MappedHost() + ":" + std::to_string(settings.MappedPort() & 0xFFFF);
        } else {
            restarts.push_back(i);
        }
    }
    // The new reflectors of the set, by the file's order, and the status of
    // each that failed to start where nothing of its name runs on.
    std::vector<std::unique_ptr<TReflector>> started(fresh.size());
    std::vector<std::optional<TReflectorStatus>> failures(fresh.size());
    auto start = [&](std::size_t AIndex, std::string& AError) {
        started[AIndex] = StartOne(*fresh[AIndex], AError);
        if (!started[AIndex]) {
            failures[AIndex] = std::move(FFailed.back().second);
            FFailed.pop_back();
        }
        return started[AIndex] != nullptr;
    };
    for (const std::size_t i : restarts) {
        TRunning& old = *match[i];
        // Where the old and the new one would listen on the same address and
        // port, the old one must go first: a second listener there needs a
        // sharing option on both sockets, which this program does not set.
        if (!old.Settings || AnyCollide(*old.Settings, *fresh[i]))
            old.Reflector.reset();
        std::string error;
        if (start(i, error)) {
            old.Reflector.reset();
            results[i].Action = raRestarted;
        } else if (old.Reflector) {
            failures[i].reset();
            results[i] = {results[i].Name, raFailed, error + "; it runs on with its previous settings"};
        } else {
            results[i] = {results[i].Name, raFailed, error};
        }
    }
    for (const std::size_t i : starts) {
        std::string error;
        results[i].Action = start(i, error) ? raStarted : raFailed;
        results[i].Detail = error;
    }
    std::vector<std::pair<std::size_t, TReflectorStatus>> failed;
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (failures[i])
            failed.emplace_back(FReflectorList.size(), std::move(*failures[i]));
        std::unique_ptr<TReflector> reflector = std::move(started[i]);
        std::unique_ptr<TReflectorSettings> settings;
        if (reflector)
            settings = CopySettings(*fresh[i]);
        else if (match[i] && match[i]->Reflector) {
            reflector = std::move(match[i]->Reflector);
            settings = std::move(match[i]->Settings);
        }
        if (reflector) {
            FReflectorList.push_back(std::move(reflector));
            FRunningSettings.push_back(std::move(settings));
        }
    }
    FFailed = std::move(failed);
    FReflectorSettingsList = std::move(fresh);
    results.insert(results.end(), gone.begin(), gone.end());
    return results;
}

bool TReflectors::Stop() {
    try {
        for (const auto& reflector : FReflectorList)
            reflector->Stop();
        FReflectorList.clear();
        FRunningSettings.clear();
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
