/*
 * Gives the fake service control manager its handles. Open wraps the manager in a THandle, and
 * OpenNamedService turns that into a TService. Both hold just a reference, so the service state,
 * the preset errors and the query count live in the TServiceManager itself: a change made through
 * one handle shows through the next, and the manager must outlive them. Creating, deleting and
 * listing services are refused.
 */
#include "FakeWindows.h"

namespace fakes {
namespace {

class TService : public TServiceHandle {
public:
    explicit TService(TServiceManager& AManager) : FManager(AManager) {}
    bool Start(std::uint32_t& AError) override {
        // StartError is tested before the state, so a preset error is reported even for a running
        // service, and the state stays as it was.
        if (FManager.StartError) {
            AError = FManager.StartError;
            return false;
        }
        if (FManager.State == scm::Running) {
            AError = 1056; // already running
            return false;
        }
        FManager.State = scm::Running;
        return true;
    }
    // The control code is ignored: whatever is sent to a running service stops it at once, with no
    // pending state between. The status is filled in on refusals too.
    bool Control(std::uint32_t, TServiceStatusRecord& AStatus, bool& AStatusFilled,
                 std::uint32_t& AError) override {
        AStatusFilled = true;
        if (FManager.State != scm::Running) {
            AStatus.CurrentState = FManager.State;
            AError = 1062; // not active
            return false;
        }
        if (FManager.StopError) {
            AStatus.CurrentState = FManager.State;
            AError = FManager.StopError;
            return false;
        }
        FManager.State = scm::Stopped;
        AStatus.CurrentState = FManager.State;
        return true;
    }
    bool QueryStatus(TServiceStatusRecord& AStatus) override {
        ++FManager.Queries;
        AStatus.CurrentState = FManager.State;
        return true;
    }
    bool EnumDependents(std::vector<TServiceEntry>& AList, std::uint32_t&) override {
        AList.clear();
        return true;
    }
    bool Delete(std::uint32_t&, std::string&) override { return false; }
    bool ChangeFailureActions(const TFailureActionsRecord&) override { return false; }

private:
    TServiceManager& FManager;
};

class THandle : public TServiceManagerHandle {
public:
    explicit THandle(TServiceManager& AManager) : FManager(AManager) {}
    std::unique_ptr<TServiceHandle> OpenNamedService(const std::string& AName, std::uint32_t) override {
        if (!FManager.Installed || AName != TfrmTarnwick::ServiceName)
            return nullptr;
        return std::make_unique<TService>(FManager);
    }
    bool CreateNamedService(const TServiceCreateRecord&, std::uint32_t&, std::string&) override {
        return false;
    }
    bool EnumServices(std::vector<std::string>&) override { return false; }

private:
    TServiceManager& FManager;
};

} // namespace

std::unique_ptr<TServiceManagerHandle> TServiceManager::Open(const std::string&, std::uint32_t) {
    return std::make_unique<THandle>(*this);
}

} // namespace fakes
