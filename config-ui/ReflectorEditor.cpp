/*
 * Moves one reflector's settings between the caller's object and an editing window. Edit points
 * the form at the settings, loads the controls and blocks in the modal dialog. While it is open,
 * texts and ticks live in the window and the bindings in FBindingRows, a working copy changed in
 * step with the window's list. Save validates first and then writes everything back before
 * closing, so Cancel leaves the settings as they were.
 */
#include "config-ui/dmReflectorU.h"
#include "config-ui/frmReflectorEditorU.h"

TfrmReflectorEditor::TfrmReflectorEditor(IReflectorEditorWindow& AWindow) : FWindow(AWindow) {
    FActions.SetOnChange(
        [this](int AAction, const TActionState& AState) { FWindow.ActionChanged(AAction, AState); });
    FActions.Add(ActionSave, "Save", imgSave, [this] { ActionSaveExecute(); });
    FActions.Add(ActionCancel, "Cancel", imgCancel, [this] { ActionCancelExecute(); });
    FActions.Add(ActionAddBinding, "Add", imgAdd, [this] { ActionAddBindingExecute(); });
    FActions.Add(
        ActionRemoveBinding, RemoveBindingCaption, imgDelete, [this] { ActionRemoveBindingExecute(); },
        [this](TActionState& AState) { ActionRemoveBindingUpdate(AState); });
}

bool TfrmReflectorEditor::Edit(TReflectorSettings& AReflectorSettings, const TStringList& AOtherNames) {
    // Resets the pointer on every way out of Edit, a thrown exception included, so the form does
    // not go on pointing at an object that belongs to the caller. Methods that use the settings
    // therefore work only while Edit runs.
    struct TClear {
        TfrmReflectorEditor& Editor;
        ~TClear() { Editor.FReflectorSettings = nullptr; }
    } clear{*this};
    FReflectorSettings = &AReflectorSettings;
    FOtherNames = AOtherNames;
    LoadControls();
    // Comes after the load, so that Remove's state is worked out with this reflector's rows in the
    // window.
    FActions.UpdateAll();
    return FWindow.ShowModal() == mrOk;
}

void TfrmReflectorEditor::LoadControls() {
    FWindow.SetHostText(FReflectorSettings->MappedHost());
    FWindow.SetPortText(std::to_string(FReflectorSettings->MappedPort()));
    FWindow.SetEnabledChecked(FReflectorSettings->Enabled());
    // A type other than TCP, read from a hand-edited file, selects the last item.
    FWindow.SetTypeIndex(FReflectorSettings->ReflectorType() == refTCP ? 0 : 1);
    FWindow.SetNameText(FReflectorSettings->ReflectorName());
    FWindow.SetSessionsChecked(FReflectorSettings->UDPSessions());
    FWindow.SetIdleTimeText(std::to_string(FReflectorSettings->UDPIdleTimeout()));
    FWindow.SetAllowedClientsText(FReflectorSettings->AllowedClients());
    FWindow.SetMaxConnectionsText(std::to_string(FReflectorSettings->MaxConnections()));
    // Needs the type and the sessions tick already in the window, as it reads both back from
    // there.
    SessionControlsUpdate();
    RefreshBindings();
}

void TfrmReflectorEditor::SessionControlsUpdate() {
    // The first flag follows the type alone, the second needs the tick as well: TCP gives false
    // and false, UDP without the tick gives true and false.
    const bool udp = FWindow.TypeIndex() == 1;
    FWindow.SetSessionControlsEnabled(udp, udp && FWindow.SessionsChecked());
}

void TfrmReflectorEditor::RefreshBindings() {
    FBindingRows.clear();
    for (const auto& binding : FReflectorSettings->Bindings())
        FBindingRows.push_back({binding->IP(), std::to_string(binding->Port())});
    FWindow.SetBindingRows(FBindingRows);
}

void TfrmReflectorEditor::SaveControls() {
    FReflectorSettings->SetMappedHost(FWindow.HostText());
    FReflectorSettings->SetMappedPort(TextToInt(FWindow.PortText()));
    FReflectorSettings->SetEnabled(FWindow.EnabledChecked());
    FReflectorSettings->SetReflectorType(FWindow.TypeIndex() == 0 ? refTCP : refUDP);
    FReflectorSettings->SetReflectorName(FWindow.NameText());
    // Both are kept for a TCP reflector too, so a change of type and back
    // loses nothing; an idle time not in force and not valid stays as it was.
    FReflectorSettings->SetUDPSessions(FWindow.SessionsChecked());
    const std::int32_t idle = TextToInt(FWindow.IdleTimeText());
    if (TReflectorSettings::UDPIdleTimeoutError(idle).empty())
        FReflectorSettings->SetUDPIdleTimeout(idle);
    // Saved as typed: the list is checked, not rewritten.
    FReflectorSettings->SetAllowedClients(FWindow.AllowedClientsText());
    std::int32_t limit = 0;
    // Blank text leaves limit at 0, which means no limit; a number replaces it.
    if (IsBlank(FWindow.MaxConnectionsText()) || TryTextToInt(Trim(FWindow.MaxConnectionsText()), limit))
        FReflectorSettings->SetMaxConnections(limit);
    // The rows hold copies of the bindings' values, so clearing loses nothing, and without it the
    // old bindings would stay beside the ones added again.
    FReflectorSettings->Bindings().clear();
    for (const TBindingRow& row : FBindingRows)
        FReflectorSettings->AddBindings(row.IP, TextToInt(row.Port));
}

std::string TfrmReflectorEditor::NameRefusal() const {
    // The same rule the set applies when it saves, so a name accepted here is
    // never refused (or lost) by the save that follows.
    return ReflectorNameError(FWindow.NameText(), FOtherNames);
}

bool TfrmReflectorEditor::ValidateInput(std::string& AMessage) const {
    bool valid = true;
    // Each failure overwrites the message, so the last one is shown: with a blank host and no
    // bindings, the user reads about the bindings.
    auto check = [&](bool AFails, const std::string& AMessageText) {
        if (AFails) {
            valid = false;
            AMessage = AMessageText;
        }
    };
    const std::string name = FWindow.NameText();
    check(IsBlank(name), "Please specify a valid name");
    if (!IsBlank(name)) {
        const std::string refusal = NameRefusal();
        check(!refusal.empty(), refusal);
    }
    const std::string host = FWindow.HostText();
    check(IsBlank(host), "Please specify a mapped host");
    // The save's own value rule: a pasted line break would otherwise reach the
    // file and be read back as a section or key of its own.
    if (!IsBlank(host)) {
        const std::string refusal = SettingsValueError(name, MappedHostField, host);
        check(!refusal.empty(), refusal);
    }
    for (std::size_t i = 0; i < FBindingRows.size(); ++i) {
        const std::string refusal = SettingsValueError(name, BindingAddressField(i), FBindingRows[i].IP);
        check(!refusal.empty(), refusal);
    }
    // The rule the save and the reflector's start apply, with the entry named.
    {
        const std::string refusal =
            TReflectorSettings::AllowedClientsError(name, FWindow.AllowedClientsText());
        check(!refusal.empty(), refusal);
    }
    {
        std::int32_t limit = 0;
        const std::string text = Trim(FWindow.MaxConnectionsText());
        // Blank text passes. TryTextToInt runs before the sign is tested, so abc fails on the
        // conversion and -1 on the sign.
        check(!text.empty() && (!TryTextToInt(text, limit) || limit < 0),
              "Please specify a connection limit of 0 (no limit) or more");
    }
    const int type = FWindow.TypeIndex();
    // SaveControls takes an index other than 0 as UDP, so a value such as -1 has to be stopped
    // here.
    check(type != 0 && type != 1, "Please specify a valid type");
    // The idle time is checked when it is in force, for UDP with sessions on; in the other cases
    // SaveControls skips a bad value.
    check(type == 1 && FWindow.SessionsChecked() &&
              !TReflectorSettings::UDPIdleTimeoutError(TextToInt(FWindow.IdleTimeText())).empty(),
          "Please specify an idle time of " + std::to_string(TReflectorSettings::MinUDPIdleTimeout) + " to " +
              std::to_string(TReflectorSettings::MaxUDPIdleTimeout) + " seconds");
    check(TextToInt(FWindow.PortText()) <= 0, "Please specify a valid port");
    check(FBindingRows.empty(), "Please specify port bindings");
    return valid;
}

void TfrmReflectorEditor::ActionSaveExecute() {
    std::string message;
    if (!ValidateInput(message)) {
        FWindow.ShowError(message);
        return;
    }
    SaveControls();
    FWindow.CloseModal(mrOk);
}

void TfrmReflectorEditor::ActionCancelExecute() {
    FWindow.CloseModal(mrCancel);
}

void TfrmReflectorEditor::ActionAddBindingExecute() {
    std::string ip = "0.0.0.0";
    // The mapped port serves as the starting value for the new binding's port.
    std::int32_t port = TextToInt(FWindow.PortText());
    if (!FWindow.ExecuteBindingEditor(ip, port))
        return;
    const TBindingRow row{ip, std::to_string(port)};
    // The form's rows and the window's list change together, because ActionRemoveBindingExecute
    // uses one index for both.
    FBindingRows.push_back(row);
    FWindow.AddBindingRow(row);
    FActions.Update(ActionRemoveBinding);
}

void TfrmReflectorEditor::ActionRemoveBindingExecute() {
    const int index = FWindow.SelectedBindingRow();
    if (index < 0 || index >= static_cast<int>(FBindingRows.size()))
        return;
    FBindingRows.erase(FBindingRows.begin() + index);
    FWindow.DeleteBindingRow(index);
    // The deletion can change the selection, so the enabled state is worked out again.
    FActions.Update(ActionRemoveBinding);
}

void TfrmReflectorEditor::ActionRemoveBindingUpdate(TActionState& AState) const {
    AState.Enabled = FWindow.SelectedBindingRow() != -1;
}
