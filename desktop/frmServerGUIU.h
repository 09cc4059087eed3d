#pragma once
// The desktop host window: runs the enabled reflectors of the settings file
// inside this program, shows how many run, and opens the configuration window
// while none runs. The set is loaded at creation; Start/Stop starts or stops
// every enabled reflector; a 30-second timer refreshes the status text.
//
// TfrmServerGUI holds all of the window's behaviour and owns the window's
// reflector set (destroying it stops every running reflector); a front end
// implements IServerGUIWindow and forwards the user's gestures and the timer.

#include "config-ui/ActionsU.h"
#include "config-ui/ReflectorStatusU.h"
#include "engine/ReflectorsU.h"

#include <memory>
#include <string>

// The window, implemented by a front end. Every member is called by
// TfrmServerGUI on the user-interface thread.
class IServerGUIWindow {
public:
    virtual ~IServerGUIWindow() = default;
    // ActionRefresh: the text of the status bar's one panel.
    virtual void SetStatusText(const std::string& AText) = 0;
    // Start/Stop failures: modal error box (title "Error", one OK button).
    virtual void ShowError(const std::string& AMessage) = 0;
    // Config: creates the configuration window with this window as owner,
    // shows it modally and destroys it when it closes (also when an error escapes).
    virtual void RunConfigWindow() = 0;
    // Status: shows the status window of this window's reflectors (see
    // ReflectorStatusU.h), or brings it to the front when it is open already.
    virtual void ShowStatusWindow() = 0;
    // Any action's caption, image or enabled state changed (AAction: TfrmServerGUI::TAction).
    virtual void ActionChanged(int AAction, const TActionState& AState) = 0;
};

class TfrmServerGUI {
public:
    enum TAction { ActionStartStop, ActionRefresh, ActionConfig, ActionStatus };
    // The tool bar, left to right.
    static inline const std::vector<int> ToolBar{ActionStartStop, ToolBarSeparator, ActionRefresh,
                                                 ToolBarSeparator, ActionConfig,     ActionStatus};

    // Window texts and sizes (client area in pixels).
    static constexpr const char* Caption = "Tarnwick GUI";
    static constexpr int ClientWidth = 519;
    static constexpr int ClientHeight = 335;
    // The front end's timer calls TimerTimer at this interval from the window's creation.
    static constexpr int TimerInterval = 30000;

    explicit TfrmServerGUI(IServerGUIWindow& AWindow);
    ~TfrmServerGUI();
    TfrmServerGUI(const TfrmServerGUI&) = delete;
    TfrmServerGUI& operator=(const TfrmServerGUI&) = delete;

    TActionList& Actions() { return FActions; }
    TReflectors& Reflectors() { return *FReflectors; }
    // What the status window shows now.
    TStatusView Status() const { return TStatusView::OfReflectors(*FReflectors); }

    // Handlers the front end calls.
    void FormCreate(); // right after the window is built: loads the settings file
    void TimerTimer();
    void ActionStartStopExecute();
    void ActionRefreshExecute();
    void ActionConfigExecute();
    void ActionStatusExecute();
    void ActionStartStopUpdate(TActionState& AState);
    void ActionConfigUpdate(TActionState& AState);

private:
    IServerGUIWindow& FWindow;
    std::unique_ptr<TReflectors> FReflectors;
    TActionList FActions;
};
