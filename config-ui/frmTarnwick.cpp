/*
 * Runs the configuration window: it turns the user's gestures into changes of an in-memory
 * reflector set, writes that set to the settings file, and starts or stops the service. Each
 * action has an execute and an update handler in the action list; a change goes from the editor or
 * the confirmation through SaveReflectors to a refresh that rebuilds the rows and their pointers.
 * The update handlers share the busy flag, the load-failed flag and one service query per pass.
 * Service commands run in the background through recording wrappers around the service control
 * manager, which keep the reason for a failure. The first activation loads the file, so nothing
 * can be listed or saved sensibly before it.
 */
#include "config-ui/dmReflectorU.h"
#include "config-ui/frmTarnwickU.h"
#include "platform/Files.h"
#include "servicecontrol/ServiceControlU.h"

#include <fstream>
#include <sstream>

namespace {

std::string Quoted(const std::string& AText) {
    return "\"" + AText + "\"";
}

// A service control manager that passes every call on and notes the first
// failure met for one service, in the system's words: the component itself
// only answers true or false, and a failed start or stop must tell the user why.
class TRecordingManager : public TServiceControlManager {
public:
    TRecordingManager(TServiceControlManager& AInner, std::string AServiceName)
        : FInner(AInner), FServiceName(std::move(AServiceName)) {}

    // Defined further down, because it creates a TRecordingManagerHandle, which is not yet a
    // complete type here.
    std::unique_ptr<TServiceManagerHandle> Open(const std::string& AMachine, std::uint32_t AAccess) override;
    void Sleep(std::uint32_t AMilliseconds) override { FInner.Sleep(AMilliseconds); }
    std::uint64_t NowMs() override { return FInner.NowMs(); }
    std::string ErrorText(std::uint32_t ACode) override { return FInner.ErrorText(ACode); }

    // The first reason wins, so a follow-up failure cannot hide the cause. Failures of other
    // services, such as a dependency handled by the same command, are left out, since the message
    // shown names only FServiceName.
    void Note(const std::string& AService, const std::string& AReason) {
        if (Reason.empty() && AService == FServiceName)
            Reason = AReason;
    }
    void NoteError(const std::string& AService, std::uint32_t ACode) {
        Note(AService, FInner.ErrorText(ACode));
    }

    std::string Reason;

private:
    TServiceControlManager& FInner;
    std::string FServiceName;
};

// Wraps one opened service. Only Start and Control note their failures; the other calls pass
// straight through. It owns the inner handle but only refers to the recorder, which must therefore
// outlive it.
class TRecordingService : public TServiceHandle {
public:
    TRecordingService(TRecordingManager& AManager, std::string AName, std::unique_ptr<TServiceHandle> AInner)
        : FManager(AManager), FName(std::move(AName)), FInner(std::move(AInner)) {}
    bool Start(std::uint32_t& AError) override {
        const bool ok = FInner->Start(AError);
        if (!ok)
            FManager.NoteError(FName, AError);
        return ok;
    }
    bool Control(std::uint32_t ACode, TServiceStatusRecord& AStatus, bool& AStatusFilled,
                 std::uint32_t& AError) override {
        const bool ok = FInner->Control(ACode, AStatus, AStatusFilled, AError);
        if (!ok)
            FManager.NoteError(FName, AError);
        return ok;
    }
    bool QueryStatus(TServiceStatusRecord& AStatus) override { return FInner->QueryStatus(AStatus); }
    bool EnumDependents(std::vector<TServiceEntry>& AList, std::uint32_t& AError) override {
        return FInner->EnumDependents(AList, AError);
    }
    bool Delete(std::uint32_t& AError, std::string& AErrorText) override {
        return FInner->Delete(AError, AErrorText);
    }
    bool ChangeFailureActions(const TFailureActionsRecord& AActions) override {
        return FInner->ChangeFailureActions(AActions);
    }

private:
    TRecordingManager& FManager;
    std::string FName;
    std::unique_ptr<TServiceHandle> FInner;
};

// Hands out wrapped services, so that every service opened through it reports to the same
// recorder. Like the services, it must not outlive that recorder.
class TRecordingManagerHandle : public TServiceManagerHandle {
public:
    TRecordingManagerHandle(TRecordingManager& AManager, std::unique_ptr<TServiceManagerHandle> AInner)
        : FManager(AManager), FInner(std::move(AInner)) {}
    std::unique_ptr<TServiceHandle> OpenNamedService(const std::string& AName,
                                                     std::uint32_t AAccess) override {
        auto service = FInner->OpenNamedService(AName, AAccess);
        if (!service) {
            // A null result carries no error code, so a fixed text stands in for the system's
            // words here.
            FManager.Note(AName, "the service is not installed or cannot be opened");
            return nullptr;
        }
        // The name goes along so that the recorder can tell this service's failures from those of
        // others.
        return std::make_unique<TRecordingService>(FManager, AName, std::move(service));
    }
    bool CreateNamedService(const TServiceCreateRecord& ARecord, std::uint32_t& AError,
                            std::string& AErrorText) override {
        return FInner->CreateNamedService(ARecord, AError, AErrorText);
    }
    bool EnumServices(std::vector<std::string>& ANames) override { return FInner->EnumServices(ANames); }

private:
    TRecordingManager& FManager;
    std::unique_ptr<TServiceManagerHandle> FInner;
};

std::unique_ptr<TServiceManagerHandle> TRecordingManager::Open(const std::string& AMachine,
                                                               std::uint32_t AAccess) {
    auto manager = FInner.Open(AMachine, AAccess);
    if (!manager) {
        // No service has been named at this point; passing FServiceName makes the reason pass the
        // name check in Note.
        Note(FServiceName, "the service control manager cannot be reached");
        return nullptr;
    }
    return std::make_unique<TRecordingManagerHandle>(*this, std::move(manager));
}

// Gives the manager handed to the constructor, or the system's when that was null. It is asked at
// each use, so FManager itself may stay null.
TServiceControlManager& ManagerOrSystem(TServiceControlManager* AManager) {
    return AManager ? *AManager : SystemServiceControlManager();
}

// Runs AMethod on a fresh component for AServiceName and gives its outcome
// with the system's reason for a failure.
TfrmTarnwick::TServiceOutcome RunServiceCommand(TServiceControlManager& AManager,
                                                const std::string& AServiceName,
                                                bool (*AMethod)(TNTServiceControl&)) {
    // Declared outside the inner block so that it outlives the control, which works through it and
    // through the wrappers that refer to it.
    TRecordingManager recorder(AManager, AServiceName);
    TfrmTarnwick::TServiceOutcome outcome;
    {
        TNTServiceControl control(&recorder);
        control.SetServiceName(AServiceName);
        outcome.Ok = AMethod(control);
    }
    if (!outcome.Ok) {
        outcome.Reason = recorder.Reason;
        // The command can fail without any noted call failing for this service. The reason then
        // becomes the service's present state, asked through AManager directly because the
        // recorder's work is done.
        if (outcome.Reason.empty()) {
            TNTServiceControl control(&AManager);
            control.SetServiceName(AServiceName);
            outcome.Reason = std::string("its state is now ") + control.Status();
        }
    }
    return outcome;
}

} // namespace

TfrmTarnwick::TfrmTarnwick(ITarnwickWindow& AWindow, TServiceControlManager* AManager)
    : FWindow(AWindow), FManager(AManager) {
    // The callbacks and handlers registered here capture this, so the object must stay at one
    // address; the header deletes copying for that reason.
    FActions.SetOnChange(
        [this](int AAction, const TActionState& AState) { FWindow.ActionChanged(AAction, AState); });
    // Called at both ends of an update pass. Clearing the remembered service state each time makes
    // a new pass ask afresh and leaves no stale answer behind for later.
    FActions.SetOnUpdatePass([this](bool ABegins) {
        FInUpdatePass = ABegins;
        FServiceRunningInPass.reset();
    });
    FActions.Add(
        ActionAdd, "Add", imgAdd, [this] { ActionAddExecute(); },
        [this](TActionState& AState) { ActionAddUpdate(AState); });
    FActions.Add(
        ActionEdit, "Edit", imgEdit, [this] { ActionEditExecute(); },
        [this](TActionState& AState) { ActionEditUpdate(AState); });
    // Delete shares Edit's update handler, since both need a selected row and a set that may be
    // changed.
    FActions.Add(
        ActionDelete, "Delete", imgDelete, [this] { ActionDeleteExecute(); },
        [this](TActionState& AState) { ActionEditUpdate(AState); });
    FActions.Add(
        ActionStartStopService, "Start Service", imgStart, [this] { ActionStartStopServiceExecute(); },
        [this](TActionState& AState) { ActionStartStopServiceUpdate(AState); });
    // Always enabled, except while a service command runs: then the window takes no command.
    FActions.Add(
        ActionRefresh, "Refresh", imgRefresh, [this] { ActionRefreshExecute(); },
        [this](TActionState& AState) { AState.Enabled = !FBusy; });
    FReflectors = std::make_unique<TReflectors>();
}

TfrmTarnwick::~TfrmTarnwick() = default;

void TfrmTarnwick::FormCreate() {
    FApplicationActive = false;
    FWindow.SetActivePage(tabGeneral);
}

void TfrmTarnwick::FormActivate() {
    if (FApplicationActive)
        return;
    // Set before loading, because a failed load shows a modal box, and the window may become
    // active again when that closes; the file would otherwise be read a second time. Later
    // activations do nothing, so outside changes are noticed only when saving.
    FApplicationActive = true;
    LoadReflectors();
}

void TfrmTarnwick::PageControlReflectorsChange() {
    // Opening the tab shows what was read; only the user's Refresh reads a
    // file that failed again, so its error is not shown twice unasked.
    FTabChanging = true;
    // The flag is cleared on both ways out. Left set, it would keep the user's own Refresh from
    // reading a failed file again.
    try {
        FActions.Trigger(ActionRefresh);
    } catch (...) {
        FTabChanging = false;
        throw;
    }
    FTabChanging = false;
}

void TfrmTarnwick::ListViewReflectorsDblClick() {
    FActions.Trigger(ActionEdit);
}

// Gives the file's exact bytes; binary mode keeps line endings untranslated, so even a change of
// those counts as a difference. A file that cannot be opened gives no value, which is not equal to
// the empty text of an empty file.
std::optional<std::string> TfrmTarnwick::ReadSettingsFile() const {
    std::ifstream file(platform::PathFromUtf8(FReflectors->FileName()), std::ios::binary);
    if (!file)
        return std::nullopt;
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

void TfrmTarnwick::LoadReflectors() {
    // Read first: should the file change between this read and the load, the
    // next save sees a difference and asks, which is the safe side.
    FFileContent = ReadSettingsFile();
    try {
        FReflectors->LoadSettings();
        FLoadFailed = false;
    } catch (const std::exception& error) {
        // From here on the update handlers disable Add, Edit and Delete, and SaveReflectors
        // refuses, until a later load succeeds.
        FLoadFailed = true;
        FWindow.ShowError("The settings file " + Quoted(FReflectors->FileName()) +
                          " could not be read: " + error.what() +
                          "\n\nThe reflectors read so far are shown, and no change can be made, so that "
                          "the file is not overwritten with a part of it. Correct the file, then press "
                          "Refresh on the Reflectors tab.");
    }
}

bool TfrmTarnwick::SaveReflectors() {
    // A second guard behind the disabled actions: the set may hold only part of the file, and
    // writing it would lose the rest.
    if (FLoadFailed) {
        FWindow.ShowError("The settings file " + Quoted(FReflectors->FileName()) +
                          " has not been read completely, so it is not overwritten. Correct the file, then "
                          "press Refresh on the Reflectors tab.");
        return false;
    }
    // With no file at the load and none now, both sides are empty and the save goes ahead unasked.
    // A file that has since appeared, vanished or changed by one byte leads to the question.
    if (ReadSettingsFile() != FFileContent) {
        const int choice = FWindow.Choose(
            "The settings file " + Quoted(FReflectors->FileName()) +
                " was changed by another program since this window read it.\n\n"
                "Reload: take the file's content; this window's change is dropped.\n"
                "Replace: write this window's reflectors over the file; the other program's change is lost.\n"
                "Cancel: keep this window's change unsaved for now.",
            {"Reload", "Replace", "Cancel"});
        if (choice == 0)
            LoadReflectors();
        // Only Replace (1) goes on to the save. Reload (0) has dropped the change, so nothing is
        // left unsaved; Cancel (2) and a closed box (-1) both mark the change as unsaved.
        if (choice != 1) {
            // Cancel keeps the change in this window only: say so until it is saved.
            SetUnsaved(choice != 0);
            return false;
        }
    }
    FReflectors->SaveSettings();
    // Read back after writing, so that the next save compares against this window's own output and
    // does not take it for another program's change. If SaveSettings throws, neither the
    // remembered content nor the unsaved mark is touched.
    FFileContent = ReadSettingsFile();
    SetUnsaved(false);
    return true;
}

void TfrmTarnwick::SetUnsaved(bool AUnsaved) {
    if (FUnsaved == AUnsaved)
        return;
    FUnsaved = AUnsaved;
    FWindow.SetCaption(FUnsaved ? UnsavedCaption : Caption);
}

bool TfrmTarnwick::CanClose() {
    // The background command's closures hold a pointer to this object, so the window must stay
    // until they have run.
    if (FBusy)
        return false;
    if (!FUnsaved)
        return true;
    return FWindow.Confirm("This window's last change is not saved in the settings file " +
                           Quoted(FReflectors->FileName()) + ". Close the window and drop the change?");
}

void TfrmTarnwick::ActionRefreshExecute() {
    // On other tabs this does nothing; the list is brought up to date when the user switches to
    // the Reflectors tab, which triggers this action too.
    if (FWindow.ActivePage() != tabReflectors)
        return;
    // Only a failed load is repeated. After a good one, Refresh rebuilds the list from memory and
    // does not read the file. Before the first activation, loading is left to FormActivate.
    if (FApplicationActive && FLoadFailed && !FTabChanging)
        LoadReflectors();
    RefreshReflectors();
}

// A TCP reflector with a client list and a limit of 5 gives "listed only, at most 5"; the same
// settings on UDP give "listed only". With no list and a limit of 0 the text is empty.
std::string TfrmTarnwick::ClientLimitsText(const TReflectorSettings& ASettings) {
    std::string text;
    if (!IsBlank(ASettings.AllowedClients()))
        text = "listed only";
    // A UDP reflector keeps a limit but has no connections to count.
    if (ASettings.MaxConnections() != 0 && ASettings.ReflectorType() != refUDP)
        text +=
            (text.empty() ? "" : ", ") + std::string("at most ") + std::to_string(ASettings.MaxConnections());
    return text;
}

// Rebuilds the rows and FRows in one loop, so row i of the list always belongs to FRows[i]. It
// must run after every change to the set, because FRows holds plain pointers that do not keep
// their objects alive.
void TfrmTarnwick::RefreshReflectors() {
    FRows.clear();
    std::vector<TReflectorRow> rows;
    for (const auto& settings : FReflectors->Settings()) {
        rows.push_back({settings->ReflectorName(), settings->MappedHost(),
                        std::to_string(settings->MappedPort()), ClientLimitsText(*settings)});
        FRows.push_back(settings.get());
    }
    FWindow.SetReflectorRows(rows);
    // The new rows have lost the selection, so Edit and Delete must be judged again.
    FActions.UpdateAll();
}

TReflectorSettings* TfrmTarnwick::SelectedSettings() const {
    const int index = FWindow.SelectedReflectorRow();
    // The window's index is checked against FRows as well as for -1, so an index that no longer
    // fits gives null. The pointer returned is good only until the set changes.
    if (index < 0 || index >= static_cast<int>(FRows.size()))
        return nullptr;
    return FRows[static_cast<std::size_t>(index)];
}

TStringList TfrmTarnwick::OtherNames(const TReflectorSettings* AExcept) const {
    TStringList names;
    for (const auto& settings : FReflectors->Settings())
        if (settings.get() != AExcept)
            names.push_back(settings->ReflectorName());
    return names;
}

void TfrmTarnwick::ActionAddUpdate(TActionState& AState) {
    AState.Enabled = !FBusy && !FLoadFailed && !IsServiceRunning(ServiceName);
}

void TfrmTarnwick::ActionEditUpdate(TActionState& AState) {
    AState.Enabled = !FBusy && !FLoadFailed && !IsServiceRunning(ServiceName) &&
                     FWindow.SelectedReflectorRow() != -1 && SelectedSettings() != nullptr;
}

void TfrmTarnwick::ActionStartStopServiceUpdate(TActionState& AState) {
    AState.Enabled = !FBusy;
    // While a command runs, the service manager is not asked and the caption and image stay as
    // they were, so the button does not flip midway.
    if (FBusy)
        return;
    const bool running = IsServiceRunning(ServiceName);
    AState.Caption = running ? "Stop" : "Start";
    AState.ImageIndex = running ? imgStop : imgStart;
}

void TfrmTarnwick::ActionAddExecute() {
    auto settings = std::make_unique<TReflectorSettings>();
    if (FWindow.ExecuteReflectorEditor(*settings, OtherNames(nullptr))) {
        // The set takes ownership before the save. If the save is cancelled, the new reflector
        // stays in the window's set; if the editor is cancelled, the object is simply freed.
        FReflectors->Settings().push_back(std::move(settings));
        SaveReflectors();
    }
    FActions.Trigger(ActionRefresh);
}

void TfrmTarnwick::ActionEditExecute() {
    TReflectorSettings* settings = SelectedSettings();
    if (!settings)
        return;
    // The editor changes the object in place, and only when it returns true is there something to
    // save. The pointer must not be used after SaveReflectors, since choosing Reload there loads
    // the set anew.
    if (FWindow.ExecuteReflectorEditor(*settings, OtherNames(settings)))
        SaveReflectors();
    FActions.Trigger(ActionRefresh);
}

void TfrmTarnwick::ActionDeleteExecute() {
    TReflectorSettings* settings = SelectedSettings();
    if (!settings)
        return;
    // The list is rebuilt whatever happens, so that no row refers to a freed object.
    struct TRefresh {
        TfrmTarnwick& Window;
        // Runs on every way out: after No, after the save, and when the save throws. Nothing may
        // escape from it, because an exception leaving a destructor ends the program.
        ~TRefresh() {
            try {
                Window.FActions.Trigger(ActionRefresh);
            } catch (...) {
                // The failure already leaving is the one the user sees.
            }
        }
    } refresh{*this};
    if (!FWindow.Confirm("Delete " + Quoted(settings->ReflectorName()) + "?"))
        return;
    auto& list = FReflectors->Settings();
    for (auto it = list.begin(); it != list.end(); ++it)
        if (it->get() == settings) {
            // This frees the object, so settings and its entry in FRows dangle until the refresh.
            // The loop must stop here, as erasing invalidates the iterator.
            list.erase(it);
            break;
        }
    SaveReflectors();
}

void TfrmTarnwick::ActionStartStopServiceExecute() {
    // Asked once and captured, so the command, the busy text and any error message agree even if
    // the service changes state meanwhile.
    const bool running = IsServiceRunning(ServiceName);
    // Shared by both closures: the first fills it off the user-interface thread, the second reads
    // it after the first has returned, possibly when this method has long ended.
    auto outcome = std::make_shared<TServiceOutcome>();
    const std::string service = ServiceName;
    // Set before the work starts, and the actions are updated at once, so that no second command
    // or edit can begin beside it.
    FBusy = true;
    FActions.UpdateAll();
    FWindow.RunInBackground(
        (running ? "Stopping the service " : "Starting the service ") + Quoted(service) + "...",
        [this, running, outcome, service] {
            try {
                *outcome = running ? StopServiceByName(service) : StartServiceByName(service);
            } catch (const std::exception& error) {
                // RunInBackground requires work that does not throw. Ok is still false here, so
                // the second closure shows this text as the reason.
                outcome->Reason = error.what();
            }
        },
        [this, running, outcome, service] {
            // Cleared before the final update, as the handlers would otherwise keep every action
            // disabled. That update asks for the service's new state and sets the Start or Stop
            // caption to match.
            FBusy = false;
            if (!outcome->Ok)
                FWindow.ShowError((running ? "Failed to stop the service " : "Failed to start the service ") +
                                  Quoted(service) + ": " + outcome->Reason);
            FActions.UpdateAll();
        });
}

bool TfrmTarnwick::IsServiceRunning(const std::string& AServiceName) const {
    // One update pass asks the service manager once: every open costs the
    // user-interface thread tens of milliseconds on some systems, and the
    // pass runs a few times a second.
    if (FInUpdatePass && FServiceRunningInPass)
        return *FServiceRunningInPass;
    TNTServiceControl control(&ManagerOrSystem(FManager));
    control.SetServiceName(AServiceName);
    const bool running = control.IsRunning();
    if (FInUpdatePass)
        FServiceRunningInPass = running;
    return running;
}

TfrmTarnwick::TServiceOutcome TfrmTarnwick::StartServiceByName(const std::string& AServiceName) const {
    // The lambda captures nothing, which lets it convert to the plain function pointer
    // RunServiceCommand takes. Apart from FManager this method uses no window state, so it can run
    // off the user-interface thread.
    return RunServiceCommand(ManagerOrSystem(FManager), AServiceName, [](TNTServiceControl& AControl) {
        AControl.SetStartDependencies(true);
        return AControl.Start();
    });
}

TfrmTarnwick::TServiceOutcome TfrmTarnwick::StopServiceByName(const std::string& AServiceName) const {
    return RunServiceCommand(ManagerOrSystem(FManager), AServiceName, [](TNTServiceControl& AControl) {
        // Services that depend on this one are to be stopped as well. Should one of them fail, its
        // error is not noted, and the outcome may then give only this service's state.
        AControl.SetStopDependencies(true);
        return AControl.Stop();
    });
}

const char* TCredits::BodyHtml() {
    return "<br><br><br><br>"
           "<p>Copyright &copy; 2026 the Tarnwick developers.</p>"
           "<p>This software comes as it is, without any warranty, express or implied. Its authors are not "
           "liable for any damage or loss that comes from using it.</p>"
           "<p>Anyone may use this software for any purpose, commercial ones included, change it and pass it "
           "on, in source or in binary form, provided that:</p>"
           "<ul>"
           "<li>nobody claims to have written the original software;</li>"
           "<li>changed versions say plainly that they are changed, and are not passed off as the "
           "original;</li>"
           "<li>this notice stays, unchanged, in every copy of the source;</li>"
           "<li>copies in binary form carry this notice in their documentation.</li>"
           "</ul>"
           "<br><br>"
           "<p><b>Developers</b><br>The Tarnwick project team</p>"
           "<br>"
           "<p>Icons and artwork drawn for Tarnwick by the Tarnwick project team<br>"
           "<a href=\"https://tarnwick.example.org/\">https://tarnwick.example.org/</a></p>";
}

void TCredits::Tick(int AViewHeight, int AContentHeight) {
    // With a panel 300 high and text 500 high, Offset starts at 300 and falls by 2 a tick. At -500
    // the sum is 0 and the text stays; the next tick, the 401st, reaches -502 and puts it back at
    // 300.
    Offset -= ScrollStep;
    if (Offset + AContentHeight < 0)
        Reset(AViewHeight);
}
