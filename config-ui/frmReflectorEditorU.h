#pragma once
// The reflector editor: the modal dialog in which the user edits every setting
// of one reflector (enabled, name, type, mapped host and port, bindings). The
// dialog works on its controls and writes them into the settings object only
// when the user saves; Cancel leaves the object exactly as it was. Saving the
// file is the caller's business.
//
// TfrmReflectorEditor holds all of the dialog's behaviour; a front end
// implements IReflectorEditorWindow. Its caller creates the window with its
// core, calls Edit once and destroys both.

#include "config-ui/ActionsU.h"
#include "engine/ReflectorsU.h"

#include <cstdint>
#include <string>
#include <vector>

// One row of the bindings list: text only, no link to a binding object.
struct TBindingRow {
    std::string IP;
    std::string Port;
    bool operator==(const TBindingRow&) const = default;
};

// The dialog's window, implemented by a front end. Every member is called by
// TfrmReflectorEditor on the user-interface thread.
class IReflectorEditorWindow {
public:
    virtual ~IReflectorEditorWindow() = default;
    // LoadControls: tick or clear cbEnabled.
    virtual void SetEnabledChecked(bool AValue) = 0;
    // SaveControls: the state of cbEnabled.
    virtual bool EnabledChecked() const = 0;
    // LoadControls: the name box's text.
    virtual void SetNameText(const std::string& AText) = 0;
    // ValidateInput, SaveControls: the name box's text as typed.
    virtual std::string NameText() const = 0;
    // LoadControls: select item 0 ("TCP") or 1 ("UDP") of radiogroupType.
    virtual void SetTypeIndex(int AIndex) = 0;
    // ValidateInput, SaveControls: the selected item of radiogroupType, -1 when none.
    virtual int TypeIndex() const = 0;
    // LoadControls: the host box's text.
    virtual void SetHostText(const std::string& AText) = 0;
    // ValidateInput, SaveControls: the host box's text as typed.
    virtual std::string HostText() const = 0;
    // LoadControls: tick or clear the session-mode check box.
    virtual void SetSessionsChecked(bool AValue) = 0;
    // ValidateInput, SaveControls: the state of the session-mode check box.
    virtual bool SessionsChecked() const = 0;
    // LoadControls: the idle-time box's text.
    virtual void SetIdleTimeText(const std::string& AText) = 0;
    // ValidateInput, SaveControls: the idle-time box's text as typed.
    virtual std::string IdleTimeText() const = 0;
    // SessionControlsUpdate: whether the session-mode check box and the
    // idle-time box take input.
    virtual void SetSessionControlsEnabled(bool ASessions, bool AIdleTime) = 0;
    // LoadControls: the allowed-clients box's text.
    virtual void SetAllowedClientsText(const std::string& AText) = 0;
    // ValidateInput, SaveControls: the allowed-clients box's text as typed.
    virtual std::string AllowedClientsText() const = 0;
    // LoadControls: the connection-limit box's text.
    virtual void SetMaxConnectionsText(const std::string& AText) = 0;
    // ValidateInput, SaveControls: the connection-limit box's text as typed.
    virtual std::string MaxConnectionsText() const = 0;
    // LoadControls: the port box's text.
    virtual void SetPortText(const std::string& AText) = 0;
    // ValidateInput, SaveControls, Add binding: the port box's text as typed.
    virtual std::string PortText() const = 0;
    // RefreshBindings: removes every row of ListViewBindings, then shows these
    // rows with repainting suspended (resumed also when an error escapes).
    virtual void SetBindingRows(const std::vector<TBindingRow>& ARows) = 0;
    // Add binding: appends one row at the end of ListViewBindings.
    virtual void AddBindingRow(const TBindingRow& ARow) = 0;
    // Remove binding: deletes the row at AIndex.
    virtual void DeleteBindingRow(int AIndex) = 0;
    // Remove binding and its update handler: the selected row, -1 when none.
    virtual int SelectedBindingRow() const = 0;
    // Add binding: creates the binding editor with this dialog as owner, runs
    // its Execute with AIP and APort, destroys it (also when an error escapes)
    // and returns Execute's result.
    virtual bool ExecuteBindingEditor(std::string& AIP, std::int32_t& APort) = 0;
    // Edit: shows the dialog modally; returns how it closed (close box: mrCancel).
    virtual TModalResult ShowModal() = 0;
    // Save (valid input) and Cancel: closes the modal dialog with AResult.
    virtual void CloseModal(TModalResult AResult) = 0;
    // Save with invalid input: modal error box (title "Error", one OK button).
    virtual void ShowError(const std::string& AMessage) = 0;
    // Any action's caption, image or enabled state changed (AAction: TfrmReflectorEditor::TAction).
    virtual void ActionChanged(int AAction, const TActionState& AState) = 0;
};

class TfrmReflectorEditor {
public:
    enum TAction { ActionSave, ActionCancel, ActionAddBinding, ActionRemoveBinding };
    // The bindings tool bar, left to right (image-only buttons).
    static inline const std::vector<int> BindingsToolBar{ActionAddBinding, ToolBarSeparator,
                                                         ActionRemoveBinding};

    // Window texts and sizes (client area in pixels).
    static constexpr const char* Caption = "Reflector Editor";
    static constexpr int ClientWidth = 376;
    // Taller than the bare dialog by the two session controls and the two
    // client limits.
    static constexpr int ClientHeight = 635;
    static constexpr const char* EnabledCaption = "Enabled";
    static constexpr const char* NameLabel = "Name";
    static constexpr const char* TypeCaption = "Type";
    static constexpr const char* TypeItems[2] = {"TCP", "UDP"};
    static constexpr const char* HostLabel = "Host";
    static constexpr const char* PortLabel = "Port";
    static constexpr const char* SessionsCaption = "Keep a session per UDP client";
    static constexpr const char* IdleTimeLabel = "Idle time of a session (seconds)";
    static constexpr const char* AllowedClientsLabel = "Only these clients (addresses, ranges; empty: all)";
    static constexpr const char* MaxConnectionsLabel = "Most TCP connections at once (0: no limit)";
    static constexpr const char* BindingColumns[2] = {"IP", "Port"};
    // The caption of the remove-binding action, used only as its accessible
    // name and tool tip: the tool bar shows images only.
    static constexpr const char* RemoveBindingCaption = "Remove";

    explicit TfrmReflectorEditor(IReflectorEditorWindow& AWindow);

    // Shows the dialog for AReflectorSettings, edited in place; true when the
    // user saved (the object then holds the new values). AOtherNames: the names
    // of the other reflectors of the set, for the name check.
    bool Edit(TReflectorSettings& AReflectorSettings, const TStringList& AOtherNames = {});

    TActionList& Actions() { return FActions; }

    // Handlers the front end calls on the user's gestures.
    void ActionSaveExecute();
    void ActionCancelExecute();
    void ActionAddBindingExecute();
    void ActionRemoveBindingExecute();
    void ActionRemoveBindingUpdate(TActionState& AState) const;
    // The front end calls it when the type or the session-mode check box
    // changes: the session mode is offered for UDP only, and its idle time
    // only while the mode is ticked.
    void SessionControlsUpdate();

    // All checks, always all and in order; the last failing one's message wins.
    bool ValidateInput(std::string& AMessage) const;
    // The working copy of the bindings, in display order.
    const std::vector<TBindingRow>& BindingRows() const { return FBindingRows; }

private:
    void LoadControls();
    void SaveControls();
    void RefreshBindings();
    // Why the name box's text cannot name a reflector in the settings file
    // beside AOtherNames; empty when it can.
    std::string NameRefusal() const;

    IReflectorEditorWindow& FWindow;
    TReflectorSettings* FReflectorSettings = nullptr;
    TStringList FOtherNames;
    std::vector<TBindingRow> FBindingRows;
    TActionList FActions;
};
