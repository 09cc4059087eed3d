/*
 * Puts the reflector editor on screen and lets TfrmReflectorEditor drive it. The core held in
 * FCore reads and fills the fields through the IReflectorEditorWindow overrides, and they pass
 * plain text, check states and row numbers, so the core needs no window handles. Layout, Notify
 * and Command are the entry points in the other direction, called by the form base. A caller
 * constructs the window with its owner and then starts the edit through Core().
 */
#pragma once
// The reflector editor's Win32 window: check box, name, type radio group,
// host, port, the session mode and its idle time, the bindings tool bar and
// list, Save and Cancel.

#include "config-ui/frmReflectorEditorU.h"
#include "config-ui/win32/FormWin32.h"

namespace win32ui {

class TReflectorEditorWin32 : public TFormWin32, public IReflectorEditorWindow {
public:
    // Control ids (also used by the window tests).
    enum {
        // The ids count up from 101, so idName is 102 and idMaxConnections is 119. That keeps them
        // clear of the small standard ids such as IDOK (1) and IDCANCEL (2), which also arrive in
        // Command. Inserting an id in the middle renumbers those after it.
        idEnabled = 101,
        idName,
        idTypeGroup,
        idTCP,
        idUDP,
        idHost,
        idPort,
        idBindingsToolBar,
        idBindings,
        idNameLabel,
        idHostLabel,
        idPortLabel,
        idSessions,
        idIdleTimeLabel,
        idIdleTime,
        idAllowedClientsLabel,
        idAllowedClients,
        idMaxConnectionsLabel,
        idMaxConnections
    };

    explicit TReflectorEditorWin32(HWND AOwner);
    // The reference is valid only as long as this window object, because the core is a member of
    // it.
    TfrmReflectorEditor& Core() { return FCore; }

    void SetEnabledChecked(bool AValue) override;
    bool EnabledChecked() const override;
    void SetNameText(const std::string& AText) override { SetControlText(FName, AText); }
    std::string NameText() const override { return ControlText(FName); }
    void SetTypeIndex(int AIndex) override;
    int TypeIndex() const override;
    void SetHostText(const std::string& AText) override { SetControlText(FHost, AText); }
    std::string HostText() const override { return ControlText(FHost); }
    // Port, idle time and connection limit travel as raw text. These functions neither parse nor
    // check it, so an empty or non-numeric entry reaches the core as typed.
    void SetPortText(const std::string& AText) override { SetControlText(FPort, AText); }
    std::string PortText() const override { return ControlText(FPort); }
    void SetSessionsChecked(bool AValue) override;
    bool SessionsChecked() const override;
    void SetIdleTimeText(const std::string& AText) override { SetControlText(FIdleTime, AText); }
    std::string IdleTimeText() const override { return ControlText(FIdleTime); }
    void SetAllowedClientsText(const std::string& AText) override { SetControlText(FAllowedClients, AText); }
    std::string AllowedClientsText() const override { return ControlText(FAllowedClients); }
    void SetMaxConnectionsText(const std::string& AText) override { SetControlText(FMaxConnections, AText); }
    std::string MaxConnectionsText() const override { return ControlText(FMaxConnections); }
    void SetSessionControlsEnabled(bool ASessions, bool AIdleTime) override;
    void SetBindingRows(const std::vector<TBindingRow>& ARows) override;
    void AddBindingRow(const TBindingRow& ARow) override;
    void DeleteBindingRow(int AIndex) override;
    int SelectedBindingRow() const override { return SelectedListRow(FBindings); }
    bool ExecuteBindingEditor(std::string& AIP, std::int32_t& APort) override;
    TModalResult ShowModal() override { return ShowModalForm(); }
    void CloseModal(TModalResult AResult) override { EndModal(AResult); }
    void ShowError(const std::string& AMessage) override { ShowErrorBox(FHandle, AMessage); }
    void ActionChanged(int AAction, const TActionState& AState) override { ShowAction(AAction, AState); }

protected:
    void Layout() override;
    LRESULT Notify(NMHDR& AHeader) override;
    void Command(int AId, int ACode, HWND AControl) override;

private:
    // Members are initialised in the order of declaration, so the handles below are not yet set to
    // nullptr while FCore is constructed. The core's constructor must therefore not call back into
    // the control functions.
    TfrmReflectorEditor FCore;
    HWND FEnabled = nullptr;
    HWND FNameLabel = nullptr;
    HWND FName = nullptr;
    HWND FTypeGroup = nullptr;
    HWND FTCP = nullptr;
    HWND FUDP = nullptr;
    HWND FHostLabel = nullptr;
    HWND FHost = nullptr;
    HWND FPortLabel = nullptr;
    HWND FPort = nullptr;
    HWND FSessions = nullptr;
    HWND FIdleTimeLabel = nullptr;
    HWND FIdleTime = nullptr;
    HWND FAllowedClientsLabel = nullptr;
    HWND FAllowedClients = nullptr;
    HWND FMaxConnectionsLabel = nullptr;
    HWND FMaxConnections = nullptr;
    HWND FToolBar = nullptr;
    HWND FBindings = nullptr;
    HWND FSave = nullptr;
    HWND FCancel = nullptr;
};

} // namespace win32ui
