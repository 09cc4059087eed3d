// The service control manager on Linux: systemd over D-Bus
// (org.freedesktop.systemd1), the service X being the unit X.service.
//
//   open the manager        a connection to the system bus (a machine name:
//                           the system bus of that host, over ssh)
//   open a service          LoadUnit; a unit whose LoadState is "not-found"
//                           does not exist. Access rights are not asked for:
//                           systemd asks polkit on each call, and a refusal
//                           is that call's failure (access denied).
//   status                  FreezerState "frozen" paused, "freezing" pause
//                           pending, "thawing" continue pending; otherwise
//                           ActiveState "activating" start pending,
//                           "deactivating" stop pending; else a job queued
//                           for the unit (one waiting behind others) says
//                           what comes: "stop" stop pending, "start" start
//                           pending, "restart" the one the unit is not in;
//                           else "active", "reloading" running, "inactive",
//                           "failed" stopped.
//                           systemd gives no wait hint or checkpoint: the
//                           hint is PollIntervalMs and the checkpoint counts
//                           the queries, so only the component's own bounds
//                           end a wait.
//   start, stop             StartUnit, StopUnit in mode "replace"
//   pause, continue         FreezeUnit, ThawUnit
//   dependents              the .service units that require the unit or are
//                           bound to it, in every state, with their
//                           Description as display name: its RequiredBy and
//                           BoundBy (systemd fills these only from units it
//                           has loaded), then every other service unit file
//                           whose Requires or BindsTo names it (reading a
//                           unit's properties has systemd load it). Not
//                           found: instances of a template unit that nothing
//                           has loaded, since no file names them.
//   service list            the .service units of ListUnits and ListUnitFiles
//   install, uninstall      the unit writer of the service program, then
//                           Reload: the account name becomes User=; the
//                           password is not used (systemd starts a service
//                           as that user without one) and never written; the
//                           interactive flag has no meaning for systemd and
//                           is ignored. Uninstall removes only a unit that
//                           install wrote, with its failure actions.
//   failure actions         a drop-in "failure-actions.conf": restart as
//                           Restart=on-failure with RestartSec= the first
//                           restart's delay, reboot as FailureAction=reboot,
//                           the reset period as StartLimitIntervalSec=.
//                           Running a command has no systemd equivalent that
//                           takes a command line: asking for it fails. The
//                           drop-in takes effect through Reload.
//   another machine         status, start, stop, pause, continue and the
//                           listings go over its bus; install, uninstall and
//                           failure actions write unit files, which are this
//                           machine's: they are refused (EREMOTE).

#include "platform/Files.h"
#include "platform/Sockets.h"
#include "platform/SystemServices.h"
#include "servicecontrol/ServiceControlU.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>

namespace {

constexpr const char* Destination = "org.freedesktop.systemd1";
constexpr const char* ManagerPath = "/org/freedesktop/systemd1";
constexpr const char* ManagerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* UnitInterface = "org.freedesktop.systemd1.Unit";
constexpr const char* JobInterface = "org.freedesktop.systemd1.Job";
constexpr std::uint32_t PollIntervalMs = 250;

std::string UnitName(const std::string& AService) {
    return AService + ".service";
}

bool IsServiceUnit(const std::string& AUnit, std::string& AService) {
    constexpr std::string_view suffix = ".service";
    if (AUnit.size() <= suffix.size() ||
        AUnit.compare(AUnit.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    AService = AUnit.substr(0, AUnit.size() - suffix.size());
    return true;
}

struct TBusError {
    sd_bus_error Error = SD_BUS_ERROR_NULL;
    ~TBusError() { sd_bus_error_free(&Error); }
    std::uint32_t Code(int AResult) const {
        const int code = sd_bus_error_is_set(&Error) ? sd_bus_error_get_errno(&Error) : -AResult;
        return static_cast<std::uint32_t>(code > 0 ? code : EIO);
    }
};

struct TMessage {
    sd_bus_message* Message = nullptr;
    ~TMessage() { sd_bus_message_unref(Message); }
};

// The object path of a unit; systemd loads the unit when it has not yet.
bool LoadUnitPath(sd_bus* ABus, const std::string& AUnit, std::string& APath) {
    TBusError error;
    TMessage reply;
    const char* path = nullptr;
    if (sd_bus_call_method(ABus, Destination, ManagerPath, ManagerInterface, "LoadUnit", &error.Error,
                           &reply.Message, "s", AUnit.c_str()) < 0 ||
        sd_bus_message_read(reply.Message, "o", &path) < 0)
        return false;
    APath = path;
    return true;
}

// A text property of a unit (or, with AInterface, of another) object.
bool UnitProperty(sd_bus* ABus, const std::string& APath, const char* AName, std::string& AValue,
                  const char* AInterface = UnitInterface) {
    char* value = nullptr;
    TBusError error;
    if (sd_bus_get_property_string(ABus, Destination, APath.c_str(), AInterface, AName, &error.Error,
                                   &value) < 0)
        return false;
    AValue = value ? value : "";
    std::free(value);
    return true;
}

// A list-of-names property of a unit object; the call's result.
int UnitListProperty(sd_bus* ABus, const std::string& APath, const char* AName,
                     std::vector<std::string>& AValues, std::uint32_t& AError) {
    char** names = nullptr;
    TBusError error;
    const int rc =
        sd_bus_get_property_strv(ABus, Destination, APath.c_str(), UnitInterface, AName, &error.Error, &names);
    if (rc < 0) {
        AError = error.Code(rc);
        return rc;
    }
    for (char** name = names; name && *name; ++name) {
        AValues.emplace_back(*name);
        std::free(*name);
    }
    std::free(names);
    return rc;
}

// Has systemd read its unit files again, so that a changed file takes effect.
bool Reload(sd_bus* ABus) {
    TBusError error;
    TMessage reply;
    return sd_bus_call_method(ABus, Destination, ManagerPath, ManagerInterface, "Reload", &error.Error,
                              &reply.Message, "") >= 0;
}

// The refusal of a change to unit files on another machine.
constexpr std::uint32_t RemoteError = EREMOTE;
const char* const RemoteText = "Installing, uninstalling and failure actions write systemd unit files, which "
                               "can only be done on the machine itself";

// The paths of the unit files systemd knows, as ListUnitFiles gives them.
bool ListUnitFiles(sd_bus* ABus, std::vector<std::string>& AFiles) {
    TBusError error;
    TMessage reply;
    if (sd_bus_call_method(ABus, Destination, ManagerPath, ManagerInterface, "ListUnitFiles", &error.Error,
                           &reply.Message, "") < 0 ||
        sd_bus_message_enter_container(reply.Message, 'a', "(ss)") < 0)
        return false;
    const char *file, *state;
    while (sd_bus_message_read(reply.Message, "(ss)", &file, &state) > 0)
        AFiles.emplace_back(file);
    return true;
}

class TSystemdService : public TServiceHandle {
public:
    TSystemdService(sd_bus* ABus, std::string AName, std::string APath, bool ARemote)
        : FBus(sd_bus_ref(ABus)), FName(std::move(AName)), FPath(std::move(APath)), FRemote(ARemote) {}
    ~TSystemdService() override { sd_bus_unref(FBus); }

    bool Start(std::uint32_t& AError) override { return UnitCall("StartUnit", true, AError); }

    bool Control(std::uint32_t ACode, TServiceStatusRecord& AStatus, bool& AStatusFilled,
                 std::uint32_t& AError) override {
        const char* method = ACode == scm::ControlStop       ? "StopUnit"
                             : ACode == scm::ControlPause    ? "FreezeUnit"
                             : ACode == scm::ControlContinue ? "ThawUnit"
                                                             : nullptr;
        if (!method) {
            AError = EINVAL;
            return false;
        }
        const bool ok = UnitCall(method, ACode == scm::ControlStop, AError);
        AStatusFilled = QueryStatus(AStatus);
        return ok;
    }

    bool QueryStatus(TServiceStatusRecord& AStatus) override {
        std::string active, freezer;
        if (!Property("ActiveState", active))
            return false;
        Property("FreezerState", freezer); // older systemd has none
        const bool running = active == "active" || active == "reloading";
        std::uint32_t state = running ? scm::Running : scm::Stopped;
        if (freezer == "frozen")
            state = scm::Paused;
        else if (freezer == "freezing")
            state = scm::PausePending;
        else if (freezer == "thawing")
            state = scm::ContinuePending;
        else if (active == "activating")
            state = scm::StartPending;
        else if (active == "deactivating")
            state = scm::StopPending;
        else if (const std::string job = QueuedJobType(); job == "stop" || (job == "restart" && running))
            state = scm::StopPending;
        else if (job == "start" || job == "restart")
            state = scm::StartPending;
        AStatus = {state, ++FQueries, PollIntervalMs};
        return true;
    }

    bool EnumDependents(std::vector<TServiceEntry>& AList, std::uint32_t& AError) override {
        std::vector<std::string> units;
        for (const char* property : {"RequiredBy", "BoundBy"})
            if (UnitListProperty(FBus, FPath, property, units, AError) < 0)
                return false;
        // The units systemd has not loaded are known only by their files.
        std::vector<std::string> files;
        if (!ListUnitFiles(FBus, files))
            return false;
        const std::set<std::string> loaded(units.begin(), units.end());
        for (const std::string& file : files) {
            const std::string unit = file.substr(file.find_last_of('/') + 1);
            std::string service, path;
            if (!IsServiceUnit(unit, service) || service.find('@') != std::string::npos || service == FName ||
                loaded.count(unit) || !LoadUnitPath(FBus, unit, path))
                continue;
            std::vector<std::string> needed;
            std::uint32_t ignored = 0;
            UnitListProperty(FBus, path, "Requires", needed, ignored);
            UnitListProperty(FBus, path, "BindsTo", needed, ignored);
            if (std::find(needed.begin(), needed.end(), UnitName(FName)) != needed.end())
                units.push_back(unit);
        }
        std::set<std::string> seen;
        for (const std::string& unit : units) {
            std::string service;
            if (!IsServiceUnit(unit, service) || !seen.insert(unit).second)
                continue;
            AList.push_back({service, Description(unit)});
        }
        return true;
    }

    bool Delete(std::uint32_t& AError, std::string& AErrorText) override {
        if (FRemote) {
            AError = RemoteError;
            AErrorText = RemoteText;
            return false;
        }
        const platform::TUnitResult result = platform::UninstallServiceUnit(FName, false);
        AError = static_cast<std::uint32_t>(result.Code);
        AErrorText = result.Text;
        if (result.Code == 0)
            Reload(FBus);
        return result.Code == 0;
    }

    bool ChangeFailureActions(const TFailureActionsRecord& AActions) override {
        if (FRemote)
            return false;
        std::string text = "[Unit]\nStartLimitIntervalSec=" + std::to_string(AActions.ResetPeriod) + "\n";
        std::string service;
        bool restart = false, reboot = false;
        for (const auto& [type, delay] : AActions.Actions) {
            if (type == static_cast<std::uint32_t>(sfaRunCommand))
                return false;
            if (type == static_cast<std::uint32_t>(sfaRestart) && !restart) {
                restart = true;
                service += "Restart=on-failure\nRestartSec=" + std::to_string(delay) + "ms\n";
            }
            reboot = reboot || type == static_cast<std::uint32_t>(sfaReboot);
        }
        if (reboot)
            text += "FailureAction=reboot\n";
        text += "[Service]\n" + (restart ? service : std::string("Restart=no\n"));
        const std::string folder = platform::ServiceUnitDropInFolder(FName);
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        return !error && platform::WriteFileAtomically(folder + "/" + platform::FailureActionsDropIn, text) &&
               Reload(FBus);
    }

private:
    // StartUnit and StopUnit take a job mode, FreezeUnit and ThawUnit do not.
    bool UnitCall(const char* AMethod, bool AWithMode, std::uint32_t& AError) {
        TBusError error;
        TMessage reply;
        const std::string unit = UnitName(FName);
        const int rc = AWithMode
                           ? sd_bus_call_method(FBus, Destination, ManagerPath, ManagerInterface, AMethod,
                                                &error.Error, &reply.Message, "ss", unit.c_str(), "replace")
                           : sd_bus_call_method(FBus, Destination, ManagerPath, ManagerInterface, AMethod,
                                                &error.Error, &reply.Message, "s", unit.c_str());
        if (rc < 0) {
            AError = error.Code(rc);
            return false;
        }
        return true;
    }

    bool Property(const char* AName, std::string& AValue) { return UnitProperty(FBus, FPath, AName, AValue); }

    // The type of the job queued for the unit ("start", "stop", ...), or
    // empty text when there is none.
    std::string QueuedJobType() {
        TBusError error;
        TMessage reply;
        if (sd_bus_get_property(FBus, Destination, FPath.c_str(), UnitInterface, "Job", &error.Error,
                                &reply.Message, "(uo)") < 0)
            return std::string();
        std::uint32_t id = 0;
        const char* path = nullptr;
        std::string type;
        if (sd_bus_message_read(reply.Message, "(uo)", &id, &path) < 0 || id == 0 ||
            !UnitProperty(FBus, path, "JobType", type, JobInterface))
            return std::string();
        return type;
    }

    std::string Description(const std::string& AUnit) {
        std::string path, description;
        if (LoadUnitPath(FBus, AUnit, path))
            UnitProperty(FBus, path, "Description", description);
        return description;
    }

    sd_bus* FBus;
    std::string FName;
    std::string FPath;
    bool FRemote;
    std::uint32_t FQueries = 0;
};

class TSystemdManager : public TServiceManagerHandle {
public:
    TSystemdManager(sd_bus* ABus, bool ARemote) : FBus(ABus), FRemote(ARemote) {}
    ~TSystemdManager() override { sd_bus_flush_close_unref(FBus); }

    std::unique_ptr<TServiceHandle> OpenNamedService(const std::string& AName, std::uint32_t) override {
        std::string path, loadState;
        if (AName.empty() || !LoadUnitPath(FBus, UnitName(AName), path) ||
            !UnitProperty(FBus, path, "LoadState", loadState) || loadState == "not-found")
            return nullptr;
        return std::make_unique<TSystemdService>(FBus, AName, path, FRemote);
    }

    bool CreateNamedService(const TServiceCreateRecord& ARecord, std::uint32_t& AError,
                            std::string& AErrorText) override {
        if (FRemote) {
            AError = RemoteError;
            AErrorText = RemoteText;
            return false;
        }
        std::string path = ARecord.BinaryPath;
        // The caller quotes a path with blanks, as the Windows manager needs;
        // the unit writer quotes by systemd's rules itself.
        if (path.size() >= 2 && path.front() == '"' && path.back() == '"')
            path = path.substr(1, path.size() - 2);
        const platform::TUnitResult result = platform::InstallServiceUnit(
            {ARecord.Name, ARecord.DisplayName, path, ARecord.HasAccount ? ARecord.Account : std::string()},
            false);
        AError = static_cast<std::uint32_t>(result.Code);
        AErrorText = result.Text;
        if (result.Code == 0)
            Reload(FBus);
        return result.Code == 0;
    }

    bool EnumServices(std::vector<std::string>& ANames) override {
        std::set<std::string> seen;
        std::vector<std::string> names;
        auto add = [&](const char* AUnit) {
            std::string service;
            const std::string unit = AUnit;
            if (IsServiceUnit(unit.substr(unit.find_last_of('/') + 1), service) &&
                seen.insert(service).second)
                names.push_back(service);
        };
        {
            TBusError error;
            TMessage reply;
            if (sd_bus_call_method(FBus, Destination, ManagerPath, ManagerInterface, "ListUnits",
                                   &error.Error, &reply.Message, "") < 0 ||
                sd_bus_message_enter_container(reply.Message, 'a', "(ssssssouso)") < 0)
                return false;
            const char *name, *skip;
            std::uint32_t jobId;
            while (sd_bus_message_read(reply.Message, "(ssssssouso)", &name, &skip, &skip, &skip, &skip,
                                       &skip, &skip, &jobId, &skip, &skip) > 0)
                add(name);
        }
        std::vector<std::string> files;
        if (!ListUnitFiles(FBus, files))
            return false;
        for (const std::string& file : files)
            add(file.c_str());
        ANames = std::move(names);
        return true;
    }

private:
    sd_bus* FBus;
    bool FRemote;
};

class TSystemdServiceControlManager : public TServiceControlManager {
public:
    std::unique_ptr<TServiceManagerHandle> Open(const std::string& AMachine, std::uint32_t) override {
        sd_bus* bus = nullptr;
        const int rc =
            AMachine.empty() ? sd_bus_open_system(&bus) : sd_bus_open_system_remote(&bus, AMachine.c_str());
        if (rc < 0)
            return nullptr;
        return std::make_unique<TSystemdManager>(bus, !AMachine.empty());
    }
    void Sleep(std::uint32_t AMilliseconds) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(AMilliseconds));
    }
    std::uint64_t NowMs() override {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
    }
    std::string ErrorText(std::uint32_t ACode) override {
        return platform::SystemErrorText(static_cast<int>(ACode));
    }
};

} // namespace

TServiceControlManager& SystemServiceControlManager() {
    static TSystemdServiceControlManager manager;
    return manager;
}
