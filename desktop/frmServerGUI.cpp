/*
 * Holds the desktop host's behaviour apart from any window toolkit: four actions, and the
 * reflector set they start, stop and count. The front end passes clicks and timer ticks in, the
 * handlers work on FReflectors, and results go back through IServerGUIWindow as texts, windows and
 * changed action states. FormCreate loads the set that Start later runs.
 */
#include "config-ui/dmReflectorU.h"
#include "desktop/frmServerGUIU.h"

TfrmServerGUI::TfrmServerGUI(IServerGUIWindow& AWindow) : FWindow(AWindow) {
    FActions.SetOnChange(
        [this](int AAction, const TActionState& AState) { FWindow.ActionChanged(AAction, AState); });
    FActions.Add(
        ActionStartStop, "Start", imgStart, [this] { ActionStartStopExecute(); },
        [this](TActionState& AState) { ActionStartStopUpdate(AState); });
    FActions.Add(ActionRefresh, "Refresh", imgRefresh, [this] { ActionRefreshExecute(); });
    FActions.Add(
        ActionConfig, "Config", imgEdit, [this] { ActionConfigExecute(); },
        [this](TActionState& AState) { ActionConfigUpdate(AState); });
    FActions.Add(ActionStatus, "Status", imgStatus, [this] { ActionStatusExecute(); });
    // Alt+S is Start and Stop.
    FActions.SetMnemonic(ActionStatus, 'T');
    // Both update handlers dereference FReflectors, so no action may be updated before this line.
    FReflectors = std::make_unique<TReflectors>();
}

TfrmServerGUI::~TfrmServerGUI() = default;

void TfrmServerGUI::FormCreate() {
    FReflectors->LoadSettings();
}

void TfrmServerGUI::TimerTimer() {
    FActions.Trigger(ActionRefresh);
}

void TfrmServerGUI::ActionStartStopUpdate(TActionState& AState) {
    const bool running = FReflectors->IsRunning();
    AState.Caption = running ? "Stop" : "Start";
    AState.ImageIndex = running ? imgStop : imgStart;
}

void TfrmServerGUI::ActionConfigUpdate(TActionState& AState) {
    AState.Enabled = !FReflectors->IsRunning();
}

void TfrmServerGUI::ActionStartStopExecute() {
    if (FReflectors->IsRunning()) {
        if (!FReflectors->Stop())
            FWindow.ShowError("Failed to stop reflectors");
    } else if (!FReflectors->Start()) {
        FWindow.ShowError("Failed to start reflectors");
    }
    // Reached after a failure too, so the count, the caption and the Config button follow what the
    // set reports rather than what was asked of it.
    FActions.Trigger(ActionRefresh);
    FActions.UpdateAll();
}

void TfrmServerGUI::ActionRefreshExecute() {
    FWindow.SetStatusText(std::to_string(FReflectors->RunCount()) + " reflector(s) active");
}

void TfrmServerGUI::ActionConfigExecute() {
    FWindow.RunConfigWindow();
    // RunConfigWindow is modal, so this reads the file as it stands once the user has finished
    // with it.
    FReflectors->LoadSettings();
    FActions.UpdateAll();
}

void TfrmServerGUI::ActionStatusExecute() {
    FWindow.ShowStatusWindow();
}
