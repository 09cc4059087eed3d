// The Windows service control manager, call for call.

#include "platform/ServiceHandle.h"
#include "platform/Sockets.h"
#include "platform/TextCodec.h"
#include "servicecontrol/ServiceControlU.h"

#include <windows.h>

#include <vector>

namespace {

// The component passes std::string throughout while this backend calls only the wide (W)
// functions, so text going in passes through here and names coming back go through FromWide.
std::wstring Wide(const std::string& AText) {
    return platform::ToWide(AText);
}

// Has no destructor of its own: the raw handle goes straight into FHandle, which holds it from
// then on.
class TWinService : public TServiceHandle {
public:
    explicit TWinService(SC_HANDLE AHandle) : FHandle(AHandle) {}

    bool Start(std::uint32_t& AError) override {
        // Success means only that the manager accepted the request; the service may still be start
        // pending, so a caller that needs it running has to poll QueryStatus.
        if (StartServiceW(FHandle.Get(), 0, nullptr))
            return true;
        AError = GetLastError();
        return false;
    }

    bool Control(std::uint32_t ACode, TServiceStatusRecord& AStatus, bool& AStatusFilled,
                 std::uint32_t& AError) override {
        SERVICE_STATUS status{};
        // Real states run from 1 (stopped) to 7 (paused), so 0 can serve as the mark for "not
        // filled". Stopping a stopped service, for instance, fails but reports state 1: the result
        // is false with AStatusFilled true.
        status.dwCurrentState = 0;
        const bool ok = ControlService(FHandle.Get(), ACode, &status);
        AError = ok ? 0 : GetLastError();
        // The manager fills the status on success and on some refusals; a
        // state of 0 means it did not.
        AStatusFilled = status.dwCurrentState != 0;
        if (AStatusFilled)
            AStatus = {status.dwCurrentState, status.dwCheckPoint, status.dwWaitHint};
        return ok;
    }

    bool QueryStatus(TServiceStatusRecord& AStatus) override {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(FHandle.Get(), &status))
            return false;
        AStatus = {status.dwCurrentState, status.dwCheckPoint, status.dwWaitHint};
        return true;
    }

    bool EnumDependents(std::vector<TServiceEntry>& AList, std::uint32_t& AError) override {
        DWORD needed = 0, count = 0;
        // With no buffer the call succeeds only if there is nothing to list; otherwise it fails
        // with ERROR_MORE_DATA and puts the size in needed.
        if (EnumDependentServicesW(FHandle.Get(), SERVICE_STATE_ALL, nullptr, 0, &needed, &count))
            return true; // no dependents
        AError = GetLastError();
        if (AError != ERROR_MORE_DATA)
            return false;
        // needed counts bytes, not entries: the name strings lie in the same block as the array,
        // so the buffer must outlive the loop below. On success AError still holds
        // ERROR_MORE_DATA, so it has meaning only when the result is false.
        std::vector<unsigned char> buffer(needed);
        auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer.data());
        if (!EnumDependentServicesW(FHandle.Get(), SERVICE_STATE_ALL, entries, needed, &needed, &count)) {
            AError = GetLastError();
            return false;
        }
        for (DWORD i = 0; i < count; ++i)
            AList.push_back(
                {platform::FromWide(entries[i].lpServiceName), platform::FromWide(entries[i].lpDisplayName)});
        return true;
    }

    bool Delete(std::uint32_t& AError, std::string&) override {
        // This only marks the service for deletion; the manager removes it once it has stopped and
        // every open handle to it is closed.
        if (DeleteService(FHandle.Get()))
            return true;
        AError = GetLastError();
        return false;
    }

    bool ChangeFailureActions(const TFailureActionsRecord& AActions) override {
        SC_ACTION actions[3];
        // The first number passes unchanged as SC_ACTION_TYPE, whose values 0 to 3 follow the
        // order of TNTServiceFailureAction: {1, 5000} restarts the service after 5000 ms.
        for (int i = 0; i < 3; ++i)
            actions[i] = {static_cast<SC_ACTION_TYPE>(AActions.Actions[static_cast<std::size_t>(i)].first),
                          AActions.Actions[static_cast<std::size_t>(i)].second};
        // lpCommand wants a writable pointer, hence a local string, which must live until the call
        // below.
        std::wstring command = Wide(AActions.Command);
        SERVICE_FAILURE_ACTIONSW record{};
        record.dwResetPeriod = AActions.ResetPeriod;
        record.lpRebootMsg = nullptr; // unchanged
        record.lpCommand = command.data();
        // All three slots are sent, including those set to no action; from the fourth failure on,
        // the manager repeats the third. A restart action also needs the handle opened with the
        // right to start the service.
        record.cActions = 3;
        record.lpsaActions = actions;
        return ChangeServiceConfig2W(FHandle.Get(), SERVICE_CONFIG_FAILURE_ACTIONS, &record) != 0;
    }

private:
    platform::TScHandle FHandle;
};

class TWinManager : public TServiceManagerHandle {
public:
    explicit TWinManager(SC_HANDLE AHandle) : FHandle(AHandle) {}

    std::unique_ptr<TServiceHandle> OpenNamedService(const std::string& AName,
                                                     std::uint32_t AAccess) override {
        // Rights are fixed here: a later call that needs one missing from AAccess fails with
        // access denied.
        SC_HANDLE handle = OpenServiceW(FHandle.Get(), Wide(AName).c_str(), AAccess);
        return handle ? std::make_unique<TWinService>(handle) : nullptr;
    }

    bool CreateNamedService(const TServiceCreateRecord& ARecord, std::uint32_t& AError, std::string&) override {
        const std::wstring account = Wide(ARecord.Account), password = Wide(ARecord.Password);
        // BinaryPath goes in as given, so a path with blanks must arrive already quoted. A null
        // account name means the local system account.
        platform::TScHandle handle(CreateServiceW(
            FHandle.Get(), Wide(ARecord.Name).c_str(), Wide(ARecord.DisplayName).c_str(), SERVICE_ALL_ACCESS,
            ARecord.ServiceType, ARecord.StartType, ARecord.ErrorControl, Wide(ARecord.BinaryPath).c_str(),
            L"", nullptr, L"\0", ARecord.HasAccount ? account.c_str() : nullptr,
            ARecord.HasAccount ? password.c_str() : nullptr));
        if (!handle) {
            AError = GetLastError();
            return false;
        }
        return true;
    }

    bool EnumServices(std::vector<std::string>& ANames) override {
        DWORD needed = 0, count = 0, resume = 0;
        constexpr DWORD types = SERVICE_WIN32 | SERVICE_DRIVER;
        if (!EnumServicesStatusW(FHandle.Get(), types, SERVICE_STATE_ALL, nullptr, 0, &needed, &count, &resume) &&
            GetLastError() != ERROR_MORE_DATA)
            return false;
        // At least one byte keeps data() non-null when needed is 0; the call below is still told
        // the true size.
        std::vector<unsigned char> buffer(needed > 0 ? needed : 1);
        auto* entries = reinterpret_cast<ENUM_SERVICE_STATUSW*>(buffer.data());
        if (!EnumServicesStatusW(FHandle.Get(), types, SERVICE_STATE_ALL, entries, needed, &needed, &count,
                                 &resume))
            return false;
        for (DWORD i = 0; i < count; ++i)
            ANames.push_back(platform::FromWide(entries[i].lpServiceName));
        return true;
    }

private:
    platform::TScHandle FHandle;
};

class TWinServiceControlManager : public TServiceControlManager {
public:
    std::unique_ptr<TServiceManagerHandle> Open(const std::string& AMachine, std::uint32_t AAccess) override {
        const std::wstring machine = Wide(AMachine);
        // Only a null name selects the local machine here, so an empty AMachine is turned into
        // one.
        SC_HANDLE handle = OpenSCManagerW(AMachine.empty() ? nullptr : machine.c_str(), nullptr, AAccess);
        return handle ? std::make_unique<TWinManager>(handle) : nullptr;
    }
    // Without the leading :: the name would find this method and call itself for ever.
    void Sleep(std::uint32_t AMilliseconds) override { ::Sleep(AMilliseconds); }
    // Counts from system start and, at 64 bits, does not wrap after about 49.7 days as the 32-bit
    // counter does; only differences between two readings are meaningful.
    std::uint64_t NowMs() override { return GetTickCount64(); }
    std::string ErrorText(std::uint32_t ACode) override {
        return platform::SystemErrorText(static_cast<int>(ACode));
    }
};

} // namespace

TServiceControlManager& SystemServiceControlManager() {
    // Built on the first call and kept until the program ends, so a TNTServiceControl can hold a
    // reference to it.
    static TWinServiceControlManager manager;
    return manager;
}
