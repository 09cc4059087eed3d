#pragma once
// The configuration window: lists the reflectors of the settings file, adds,
// edits and deletes them (saving the whole set after every change), and starts
// and stops the service "TarnwickService". While the service runs (or is
// paused or pending) no reflector can be changed. Four tabs: General (service
// control, logo), Reflectors (the list and its tool bar), About (credits),
// Status (the running service's reflectors, see ReflectorStatusU.h).
//
// TfrmTarnwick holds all of the window's behaviour and owns the window's
// reflector set (an in-memory copy of the file that never starts reflectors);
// a front end implements ITarnwickWindow and forwards the user's gestures.
//
// Beyond the plain load-edit-save cycle the window guards the file:
// - a file that failed to load part-way is never overwritten with the part
//   read: changes stay disabled until a Refresh loads it whole;
// - a file changed by another program since the window read or last wrote it
//   is not replaced without asking: the user takes the file's content, replaces
//   it, or keeps the change unsaved;
// - a service start or stop runs off the user-interface thread, with the window
//   busy meanwhile, and its failure is shown with the system's reason.

#include "config-ui/ActionsU.h"
#include "engine/ReflectorsU.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class TServiceControlManager;

// One row of the reflector list: name, host, port, and the client limits in
// force (empty when it serves every client, without limit).
using TReflectorRow = std::array<std::string, 4>;

// The window, implemented by a front end. Every member is called by
// TfrmTarnwick on the user-interface thread.
class ITarnwickWindow {
public:
    virtual ~ITarnwickWindow() = default;
    // FormCreate and the tab handlers: the page shown (TfrmTarnwick::TPage).
    virtual int ActivePage() const = 0;
    // FormCreate: makes APage the active page.
    virtual void SetActivePage(int APage) = 0;
    // RefreshReflectors: removes every row of ListViewReflectors and shows
    // these, repainting suspended (resumed also when an error escapes); the
    // selection is lost.
    virtual void SetReflectorRows(const std::vector<TReflectorRow>& ARows) = 0;
    // Enable rules, Edit and Delete: the selected row of ListViewReflectors, -1 when none.
    virtual int SelectedReflectorRow() const = 0;
    // Add and Edit: creates the reflector editor with this window as owner,
    // runs its Edit with these arguments, destroys it (also when an error
    // escapes) and returns Edit's result.
    virtual bool ExecuteReflectorEditor(TReflectorSettings& AReflectorSettings,
                                        const TStringList& AOtherNames) = 0;
    // Delete: modal confirmation box (title "Confirm", buttons Yes and No); true on Yes.
    virtual bool Confirm(const std::string& AMessage) = 0;
    // Save of a file changed by another program: modal confirmation box (title
    // "Confirm") with one button per entry of AButtons; returns the index of
    // the chosen button, -1 when the box was closed without a choice.
    virtual int Choose(const std::string& AMessage, const TStringList& AButtons) = 0;
    // The window's caption (Caption, or UnsavedCaption while a change waits unsaved).
    virtual void SetCaption(const std::string& ACaption) = 0;
    // A failed load, a refused save, a failed service command: modal error box
    // (title "Error", one OK button).
    virtual void ShowError(const std::string& AMessage) = 0;
    // Start/stop service: runs AWork off the user-interface thread. Meanwhile
    // the window stays painted, shows it is busy (wait cursor, ABusyText with a
    // progress indication) and takes no command and no close; when AWork has
    // returned, AThen runs on the user-interface thread and the window is
    // normal again. AWork does not throw.
    virtual void RunInBackground(const std::string& ABusyText, std::function<void()> AWork,
                                 std::function<void()> AThen) = 0;
    // Any action's caption, image or enabled state changed (AAction: TfrmTarnwick::TAction).
    virtual void ActionChanged(int AAction, const TActionState& AState) = 0;
};

// The About tab's credits panel (ScrollText): its content, a small HTML
// subset (centred paragraphs, bold, line breaks, a bulleted list, one link),
// and its motion: the text enters at the bottom edge, moves up ScrollStep
// pixels every ScrollInterval milliseconds and, once wholly past the top,
// starts again from the bottom edge. Text of the class "shadow" carries a
// silver drop shadow offset by ShadowOffset pixels; a link opens with the
// system's default handler.
struct TCredits {
    static constexpr int ScrollStep = 2;
    static constexpr int ScrollInterval = 50;
    static constexpr int ShadowOffset = 3;
    static constexpr const char* ShadowColor = "#c0c0c0";
    static constexpr const char* FontName = "Roboto Lt";
    static constexpr int FontPixelSize = 13;
    static constexpr const char* Title = "Tarnwick";
    static constexpr int TitlePointSize = 26;
    // The body below the title (four empty lines, the notice, the developers, the artwork credit).
    static const char* BodyHtml();

    // The top of the text relative to the panel's top edge.
    int Offset = 0;
    // Places the text at the bottom edge of a panel AViewHeight high.
    void Reset(int AViewHeight) { Offset = AViewHeight; }
    // One timer tick for a text AContentHeight high.
    void Tick(int AViewHeight, int AContentHeight);
};

class TfrmTarnwick {
public:
    enum TAction { ActionAdd, ActionEdit, ActionDelete, ActionStartStopService, ActionRefresh };
    // The Reflectors tab's tool bar, left to right.
    static inline const std::vector<int> ReflectorsToolBar{ActionAdd,    ActionEdit,       ToolBarSeparator,
                                                           ActionDelete, ToolBarSeparator, ActionRefresh};
    enum TPage { tabGeneral, tabReflectors, tabAbout, tabStatus };

    // Window texts and sizes (client area in pixels).
    static constexpr const char* Caption = "Tarnwick Config";
    static constexpr const char* UnsavedCaption = "Tarnwick Config - change not saved";
    static constexpr int ClientWidth = 585;
    static constexpr int ClientHeight = 430;
    static constexpr const char* PageCaptions[4] = {"General", "Reflectors", "About", "Status"};
    static constexpr const char* ServiceGroupCaption = "Service Control";
    static constexpr const char* ReflectorColumns[4] = {"Name", "Host", "Port", "Clients"};
    // The last column's text for ASettings: which limits keep clients out.
    static std::string ClientLimitsText(const TReflectorSettings& ASettings);
    static constexpr const char* ServiceName = "TarnwickService";

    // AManager: the service control manager the service commands use (null:
    // the system's). Creates the set; nothing is loaded yet (FormCreate).
    explicit TfrmTarnwick(ITarnwickWindow& AWindow, TServiceControlManager* AManager = nullptr);
    ~TfrmTarnwick();
    TfrmTarnwick(const TfrmTarnwick&) = delete;
    TfrmTarnwick& operator=(const TfrmTarnwick&) = delete;

    TActionList& Actions() { return FActions; }
    TReflectors& Reflectors() { return *FReflectors; }
    // A service command is running off the user-interface thread.
    bool Busy() const { return FBusy; }
    // The settings file was read whole at the last load.
    bool Loaded() const { return FApplicationActive && !FLoadFailed; }
    // A change was kept unsaved (Cancel in the changed-file question).
    bool Unsaved() const { return FUnsaved; }
    // The user closes the window: not while a service command runs; with a
    // change kept unsaved, only when the user agrees to drop it.
    bool CanClose();

    // Handlers the front end calls.
    void FormCreate();                  // right after the window is built
    void FormActivate();                // each time the window becomes active
    void PageControlReflectorsChange(); // the user switched tabs
    void ListViewReflectorsDblClick();
    void ActionAddExecute();
    void ActionEditExecute();
    void ActionDeleteExecute();
    void ActionStartStopServiceExecute();
    void ActionRefreshExecute();
    void ActionAddUpdate(TActionState& AState);
    void ActionEditUpdate(TActionState& AState);
    void ActionStartStopServiceUpdate(TActionState& AState);

    bool IsServiceRunning(const std::string& AServiceName) const;
    // The outcome of a service command: success, or the system's reason.
    struct TServiceOutcome {
        bool Ok = false;
        std::string Reason;
    };
    TServiceOutcome StartServiceByName(const std::string& AServiceName) const;
    TServiceOutcome StopServiceByName(const std::string& AServiceName) const;

private:
    void RefreshReflectors();
    TReflectorSettings* SelectedSettings() const;
    TStringList OtherNames(const TReflectorSettings* AExcept) const;
    // Loads the file into the set; a failure is shown and leaves the window in
    // the not-loaded state.
    void LoadReflectors();
    // Every save of the window: refuses while the file has not loaded whole,
    // and asks before replacing a file another program changed. True when the
    // file now holds the set.
    bool SaveReflectors();
    std::optional<std::string> ReadSettingsFile() const;

    ITarnwickWindow& FWindow;
    TServiceControlManager* FManager;
    std::unique_ptr<TReflectors> FReflectors;
    bool FApplicationActive = false;
    bool FLoadFailed = false;
    bool FTabChanging = false; // ActionRefresh runs for a tab change, not for the user's Refresh
    // A change kept unsaved (Cancel in the changed-file question); shown in the caption.
    bool FUnsaved = false;
    void SetUnsaved(bool AUnsaved);
    // The service's state as asked once in the running update pass.
    bool FInUpdatePass = false;
    mutable std::optional<bool> FServiceRunningInPass;
    bool FBusy = false;
    // The file's content as the window last read or wrote it (none: no file).
    std::optional<std::string> FFileContent;
    // The reflector list's rows, each pointing at its settings object in the set.
    std::vector<TReflectorSettings*> FRows;
    TActionList FActions;
};
