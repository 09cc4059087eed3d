/*
 * Lets a test drive a window core without a screen: the core's setters store into public fields,
 * which the test reads or overwrites as a user would, and the getters hand the same fields back.
 * In a modal run the core calls ShowModal, the User script triggers the core's actions, and these
 * may call CloseModal, which just stores the result for Show to return. Nested editors and
 * questions are answered by callbacks or preset answers. Writing a field raises no event, so a
 * test has to ask the core for an update where one is needed.
 */
#pragma once
// Stand-ins of the windows the cores drive, recording what the cores ask of
// them. A modal dialog "shows" by running the test's script of what the user
// does; it then returns the result the core closed it with, or mrCancel (the
// close box) when the script ends without a close.

#include "config-ui/frmBindingEditorU.h"
#include "config-ui/frmReflectorEditorU.h"
#include "config-ui/frmTarnwickU.h"
#include "desktop/frmServerGUIU.h"
#include "servicecontrol/ServiceControlU.h"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace fakes {

// The modal part every dialog shares.
struct TModal {
    // May stay empty: Show then returns mrCancel at once.
    std::function<void()> User;
    TModalResult Result = mrNone;
    int Shown = 0;
    TModalResult Show() {
        ++Shown;
        // Cleared before the script runs, so the result of an earlier run cannot pass for a close
        // in this one.
        Result = mrNone;
        if (User)
            User();
        // A close does not interrupt the script. It runs to its end, and the last stored result
        // counts: Save followed by Cancel returns mrCancel even if the save was accepted.
        return Result == mrNone ? mrCancel : Result;
    }
};

struct TActionsSeen {
    std::map<int, TActionState> States;
    // Keeps the latest state of an action and overwrites the one before, so the number and order
    // of changes are not recorded.
    void Changed(int AAction, const TActionState& AState) { States[AAction] = AState; }
};

class TBindingWindow : public IBindingEditorWindow {
public:
    // The address is held as four parts, so IPAddress returns the parts joined again and not the
    // text that was set.
    TIPv4Octets Octets{"0", "0", "0", "0"};
    std::string Port;
    std::vector<std::string> Errors;
    TStringList MenuItems;
    int MenuPopups = 0;
    TModal Modal;
    TActionsSeen Actions;

    std::string IPv6;
    bool IPv6Chosen_ = false;

    void SetIPAddress(const std::string& AIP) override { Octets = SplitIPv4(AIP); }
    std::string IPAddress() const override { return JoinIPv4(Octets); }
    void SetIPv6Address(const std::string& AIP) override { IPv6 = AIP; }
    std::string IPv6Address() const override { return IPv6; }
    void SetIPv6Chosen(bool AIPv6) override { IPv6Chosen_ = AIPv6; }
    bool IPv6Chosen() const override { return IPv6Chosen_; }
    void SetPortText(const std::string& AText) override { Port = AText; }
    std::string PortText() const override { return Port; }
    TModalResult ShowModal() override { return Modal.Show(); }
    void CloseModal(TModalResult AResult) override { Modal.Result = AResult; }
    void ShowError(const std::string& AMessage) override { Errors.push_back(AMessage); }
    void PopupAddressMenu() override { ++MenuPopups; }
    void SetAddressMenuItems(const TStringList& AItems) override { MenuItems = AItems; }
    void ActionChanged(int AAction, const TActionState& AState) override { Actions.Changed(AAction, AState); }
};

class TReflectorEditorWindow : public IReflectorEditorWindow {
public:
    bool Enabled = false;
    std::string Name, Host, Port;
    // Index in the type list, where -1 means that nothing is chosen.
    int Type = -1;
    std::vector<TBindingRow> Rows;
    int Selected = -1;
    std::vector<std::string> Errors;
    TModal Modal;
    TActionsSeen Actions;
    // The binding editor: receives the values it is opened with; returns what
    // the user did (true: saved, with the values changed in place).
    std::function<bool(std::string&, std::int32_t&)> BindingEditor;
    // One entry for each opening, holding the values passed in, whatever the callback makes of
    // them later.
    std::vector<std::pair<std::string, std::int32_t>> BindingEditorOpenedWith;

    void SetEnabledChecked(bool AValue) override { Enabled = AValue; }
    bool EnabledChecked() const override { return Enabled; }
    void SetNameText(const std::string& AText) override { Name = AText; }
    std::string NameText() const override { return Name; }
    void SetTypeIndex(int AIndex) override { Type = AIndex; }
    int TypeIndex() const override { return Type; }
    void SetHostText(const std::string& AText) override { Host = AText; }
    std::string HostText() const override { return Host; }
    void SetPortText(const std::string& AText) override { Port = AText; }
    std::string PortText() const override { return Port; }
    bool Sessions = false;
    std::string IdleTime;
    bool SessionsEnabled = true, IdleTimeEnabled = true;
    void SetSessionsChecked(bool AValue) override { Sessions = AValue; }
    bool SessionsChecked() const override { return Sessions; }
    void SetIdleTimeText(const std::string& AText) override { IdleTime = AText; }
    std::string AllowedClients, MaxConnections;
    void SetAllowedClientsText(const std::string& AText) override { AllowedClients = AText; }
    std::string AllowedClientsText() const override { return AllowedClients; }
    void SetMaxConnectionsText(const std::string& AText) override { MaxConnections = AText; }
    std::string MaxConnectionsText() const override { return MaxConnections; }
    std::string IdleTimeText() const override { return IdleTime; }
    void SetSessionControlsEnabled(bool ASessions, bool AIdleTime) override {
        SessionsEnabled = ASessions;
        IdleTimeEnabled = AIdleTime;
    }
    void SetBindingRows(const std::vector<TBindingRow>& ARows) override {
        Rows = ARows;
        // Rebuilding the list drops the selection, as deleting a row does. A test that acts on a
        // row afterwards must select it again. AddBindingRow leaves the selection alone.
        Selected = -1;
    }
    void AddBindingRow(const TBindingRow& ARow) override { Rows.push_back(ARow); }
    void DeleteBindingRow(int AIndex) override {
        // AIndex must name an existing row, counted from 0, because erase does not check it.
        Rows.erase(Rows.begin() + AIndex);
        Selected = -1;
    }
    int SelectedBindingRow() const override { return Selected; }
    bool ExecuteBindingEditor(std::string& AIP, std::int32_t& APort) override {
        // Recorded before the callback runs, because the callback changes both values in place.
        BindingEditorOpenedWith.emplace_back(AIP, APort);
        // With no callback set the editor counts as cancelled, and the values stay as they were.
        return BindingEditor ? BindingEditor(AIP, APort) : false;
    }
    TModalResult ShowModal() override { return Modal.Show(); }
    void CloseModal(TModalResult AResult) override { Modal.Result = AResult; }
    void ShowError(const std::string& AMessage) override { Errors.push_back(AMessage); }
    void ActionChanged(int AAction, const TActionState& AState) override { Actions.Changed(AAction, AState); }
};

class TTarnwickWindow : public ITarnwickWindow {
public:
    int Page = -1;
    std::vector<TReflectorRow> Rows;
    int RowsShown = 0; // how often the list was rebuilt
    int Selected = -1;
    // The reflector editor: what the user does with the settings object; true: saved.
    std::function<bool(TReflectorSettings&)> Editor;
    int EditorRuns = 0;
    TStringList EditorOtherNames;
    bool ConfirmAnswer = false;
    std::vector<std::string> Confirmations;
    // The index that Choose returns, with -1 for no choice. The offered items are not recorded,
    // just the message.
    int ChooseAnswer = -1;
    std::vector<std::string> Choices;
    std::vector<std::string> Errors;
    TActionsSeen Actions;
    // Background work: run at once (on another thread, joined) unless deferred.
    bool DeferBackground = false;
    std::string BusyText;
    std::function<void()> PendingWork, PendingThen;
    // Lets a test compare the thread that ran the work with its own.
    std::thread::id WorkThread;

    std::string Caption = TfrmTarnwick::Caption;
    int ActivePage() const override { return Page; }
    void SetActivePage(int APage) override { Page = APage; }
    void SetCaption(const std::string& ACaption) override { Caption = ACaption; }
    void SetReflectorRows(const std::vector<TReflectorRow>& ARows) override {
        Rows = ARows;
        Selected = -1;
        ++RowsShown;
    }
    int SelectedReflectorRow() const override { return Selected; }
    bool ExecuteReflectorEditor(TReflectorSettings& ASettings, const TStringList& AOtherNames) override {
        ++EditorRuns;
        EditorOtherNames = AOtherNames;
        return Editor ? Editor(ASettings) : false;
    }
    bool Confirm(const std::string& AMessage) override {
        Confirmations.push_back(AMessage);
        return ConfirmAnswer;
    }
    int Choose(const std::string& AMessage, const TStringList&) override {
        Choices.push_back(AMessage);
        return ChooseAnswer;
    }
    void ShowError(const std::string& AMessage) override { Errors.push_back(AMessage); }
    // There is room for one piece of work. With DeferBackground set it stays pending, so a test
    // can look at the busy state first and then call FinishBackground itself.
    void RunInBackground(const std::string& ABusyText, std::function<void()> AWork,
                         std::function<void()> AThen) override {
        BusyText = ABusyText;
        PendingWork = std::move(AWork);
        PendingThen = std::move(AThen);
        if (!DeferBackground)
            FinishBackground();
    }
    // Runs the pending work on a thread of its own, then its completion here.
    void FinishBackground() {
        // The thread calls PendingWork through this object, so that field must stay untouched
        // until the join.
        std::thread worker([this] {
            WorkThread = std::this_thread::get_id();
            PendingWork();
        });
        // Waiting here means the completion sees everything the work wrote, and that it runs on
        // the calling thread, as code touching a window expects.
        worker.join();
        // The completion is moved out and the work cleared before the call, because the completion
        // may start new background work. That stores into the same two fields, and clearing them
        // afterwards would throw the new work away.
        auto then = std::move(PendingThen);
        PendingWork = nullptr;
        then();
    }
    void ActionChanged(int AAction, const TActionState& AState) override { Actions.Changed(AAction, AState); }
};

class TServerGUIWindow : public IServerGUIWindow {
public:
    std::vector<std::string> StatusTexts;
    std::vector<std::string> Errors;
    std::function<void()> ConfigWindow;
    int ConfigRuns = 0;
    int StatusWindowShows = 0;
    TActionsSeen Actions;

    void SetStatusText(const std::string& AText) override { StatusTexts.push_back(AText); }
    void ShowError(const std::string& AMessage) override { Errors.push_back(AMessage); }
    void RunConfigWindow() override {
        ++ConfigRuns;
        if (ConfigWindow)
            ConfigWindow();
    }
    void ShowStatusWindow() override { ++StatusWindowShows; }
    void ActionChanged(int AAction, const TActionState& AState) override { Actions.Changed(AAction, AState); }
};

// A service control manager holding one service, "TarnwickService", in a
// given state. A start either succeeds (the service runs) or is refused with
// StartError; a stop of a running service succeeds unless StopError is set.
class TServiceManager : public TServiceControlManager {
public:
    bool Installed = true;
    // Atomic, like the query count and the clock, so that work on a background thread can use the
    // manager while the test's thread reads it.
    std::atomic<std::uint32_t> State{scm::Stopped};
    std::uint32_t StartError = 0;
    std::uint32_t StopError = 0;
    std::atomic<int> Queries{0};

    std::unique_ptr<TServiceManagerHandle> Open(const std::string&, std::uint32_t) override;
    // Returns at once. Time moves on through NowMs instead, so a waiting loop costs a test no real
    // time.
    void Sleep(std::uint32_t) override {}
    // Each reading is one millisecond later than the last, starting at 1. A loop that waits 500 ms
    // by this clock therefore ends after about 500 readings, even if the state never changes.
    std::uint64_t NowMs() override { return ++FNow; }
    // Predictable text for an expected message: code 1056 gives "system text 1056".
    std::string ErrorText(std::uint32_t ACode) override { return "system text " + std::to_string(ACode); }

private:
    std::atomic<std::uint64_t> FNow{0};
};

} // namespace fakes
