/*
 * The window for editing one reflector, acting as the view of FCore. The constructor creates the
 * controls and binds the core's actions to the tool bar and buttons. After that the core reads and
 * writes the fields through the small setters and getters, while Command and Notify carry clicks
 * and list changes the other way. The rows of the binding list are changed only on request, and a
 * second modal window edits a single binding.
 */
#include "config-ui/win32/ReflectorEditorWin32.h"
#include "config-ui/win32/BindingEditorWin32.h"

namespace win32ui {

// FCore receives the form before any window exists, so the control handles are not usable while
// the core is being constructed.
TReflectorEditorWin32::TReflectorEditorWin32(HWND AOwner) : FCore(*this) {
    using TEditor = TfrmReflectorEditor;
    SetActions(&FCore.Actions());
    // Has to come before the controls, which are created as children of this window.
    CreateForm(TEditor::Caption, WS_POPUP | WS_CAPTION | WS_SYSMENU, TEditor::ClientWidth, TEditor::ClientHeight,
               AOwner);
    // Created in tab order.
    FEnabled = AddControl(L"BUTTON", MnemonicCaption(TEditor::EnabledCaption), WS_TABSTOP | BS_AUTOCHECKBOX, idEnabled);
    // Each label is created directly before its edit field, because the label's mnemonic moves the
    // focus to the next control that can take it.
    FNameLabel = AddControl(L"STATIC", MnemonicCaption(TEditor::NameLabel), SS_LEFT, idNameLabel);
    FName = AddControl(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, idName, WS_EX_CLIENTEDGE);
    FTypeGroup = AddGroupBox(TEditor::TypeCaption, idTypeGroup);
    // WS_GROUP starts the radio group here and the one on FHostLabel ends it. Without these
    // limits, checking one button would not reliably clear just its partner.
    FTCP = AddControl(L"BUTTON", MnemonicCaption(TEditor::TypeItems[0]), WS_TABSTOP | WS_GROUP | BS_AUTORADIOBUTTON, idTCP);
    FUDP = AddControl(L"BUTTON", MnemonicCaption(TEditor::TypeItems[1]), BS_AUTORADIOBUTTON, idUDP);
    FHostLabel = AddControl(L"STATIC", MnemonicCaption(TEditor::HostLabel), SS_LEFT | WS_GROUP, idHostLabel);
    FHost = AddControl(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, idHost, WS_EX_CLIENTEDGE);
    FPortLabel = AddControl(L"STATIC", MnemonicCaption(TEditor::PortLabel), SS_LEFT, idPortLabel);
    FPort = AddControl(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, idPort, WS_EX_CLIENTEDGE);
    FSessions = AddControl(L"BUTTON", MnemonicCaption(TEditor::SessionsCaption), WS_TABSTOP | BS_AUTOCHECKBOX,
                           idSessions);
    FIdleTimeLabel = AddControl(L"STATIC", MnemonicCaption(TEditor::IdleTimeLabel), SS_LEFT, idIdleTimeLabel);
    FIdleTime = AddControl(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, idIdleTime, WS_EX_CLIENTEDGE);
    FAllowedClientsLabel =
        AddControl(L"STATIC", MnemonicCaption(TEditor::AllowedClientsLabel), SS_LEFT, idAllowedClientsLabel);
    FAllowedClients =
        AddControl(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, idAllowedClients, WS_EX_CLIENTEDGE);
    FMaxConnectionsLabel =
        AddControl(L"STATIC", MnemonicCaption(TEditor::MaxConnectionsLabel), SS_LEFT, idMaxConnectionsLabel);
    FMaxConnections =
        AddControl(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, idMaxConnections, WS_EX_CLIENTEDGE);
    FToolBar = AddToolBar(TEditor::BindingsToolBar, false, idBindingsToolBar);
    // This FBindings is the list view; the base class has a private member of the same name for
    // its action bindings.
    FBindings = AddReportList(FHandle, Font(), idBindings, {TEditor::BindingColumns[0], TEditor::BindingColumns[1]});
    // Text and id stay blank here, as BindButton ties the button to its action.
    FSave = AddControl(L"BUTTON", "", WS_TABSTOP | BS_PUSHBUTTON, 0);
    FCancel = AddControl(L"BUTTON", "", WS_TABSTOP | BS_PUSHBUTTON, 0);
    BindButton(FSave, TEditor::ActionSave);
    BindButton(FCancel, TEditor::ActionCancel);
    // Comes last, when every handle that Layout places exists.
    Layout();
}

// All numbers are at 96 DPI and Place scales them. With a client width of 400, inner is 384: TCP
// runs from 20 to 196 and UDP from 204 to 380, each 12 away from the frame.
void TReflectorEditorWin32::Layout() {
    const int width = ClientWidth96();
    const int height = ClientHeight96();
    const int inner = width - 16;
    Place(FEnabled, 8, 8, inner, 20);
    Place(FNameLabel, 8, 34, inner, 15);
    Place(FName, 8, 50, inner, 23);
    Place(FTypeGroup, 8, 80, inner, 46);
    Place(FTCP, 20, 100, inner / 2 - 16, 20);
    Place(FUDP, 8 + inner / 2 + 4, 100, inner / 2 - 16, 20);
    Place(FHostLabel, 8, 132, inner, 15);
    Place(FHost, 8, 148, inner, 23);
    Place(FPortLabel, 8, 178, inner, 15);
    Place(FPort, 8, 194, inner, 23);
    Place(FSessions, 8, 224, inner, 20);
    Place(FIdleTimeLabel, 8, 250, inner, 15);
    Place(FIdleTime, 8, 266, inner, 23);
    Place(FAllowedClientsLabel, 8, 296, inner, 15);
    Place(FAllowedClients, 8, 312, inner, 23);
    Place(FMaxConnectionsLabel, 8, 342, inner, 15);
    Place(FMaxConnections, 8, 358, inner, 23);
    Place(FToolBar, 8, 388, inner, 32);
    const int buttonTop = height - 8 - 31;
    // The list takes the height left between the tool bar and the buttons. A client height of 600
    // puts the buttons at 561 and gives the list 131; at 469 nothing would be left.
    Place(FBindings, 8, 422, inner, buttonTop - 8 - 422);
    Place(FCancel, width - 8 - 80, buttonTop, 80, 31);
    // At a width of 400 Cancel starts at 312 and Save at 226, with a gap of 6 between them.
    Place(FSave, width - 8 - 80 - 6 - 80, buttonTop, 80, 31);
    // The columns share the width of the list, so this has to follow its placing.
    SizeListColumns(FBindings);
}

void TReflectorEditorWin32::SetEnabledChecked(bool AValue) {
    SendMessageW(FEnabled, BM_SETCHECK, AValue ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool TReflectorEditorWin32::EnabledChecked() const {
    return SendMessageW(FEnabled, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TReflectorEditorWin32::SetTypeIndex(int AIndex) {
    // BM_SETCHECK does not clear the other button of the group, so both are set. An index other
    // than 0 or 1 leaves both unchecked, which TypeIndex reports as -1. No BN_CLICKED is sent
    // either, so Command does not react to this.
    SendMessageW(FTCP, BM_SETCHECK, AIndex == 0 ? BST_CHECKED : BST_UNCHECKED, 0);
    SendMessageW(FUDP, BM_SETCHECK, AIndex == 1 ? BST_CHECKED : BST_UNCHECKED, 0);
}

int TReflectorEditorWin32::TypeIndex() const {
    if (SendMessageW(FTCP, BM_GETCHECK, 0, 0) == BST_CHECKED)
        return 0;
    if (SendMessageW(FUDP, BM_GETCHECK, 0, 0) == BST_CHECKED)
        return 1;
    return -1;
}

void TReflectorEditorWin32::SetSessionsChecked(bool AValue) {
    SendMessageW(FSessions, BM_SETCHECK, AValue ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool TReflectorEditorWin32::SessionsChecked() const {
    return SendMessageW(FSessions, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TReflectorEditorWin32::SetSessionControlsEnabled(bool ASessions, bool AIdleTime) {
    EnableWindow(FSessions, ASessions ? TRUE : FALSE);
    // The label follows its field, so both look disabled together.
    EnableWindow(FIdleTimeLabel, AIdleTime ? TRUE : FALSE);
    EnableWindow(FIdleTime, AIdleTime ? TRUE : FALSE);
}

void TReflectorEditorWin32::Command(int AId, int ACode, HWND AControl) {
    // The automatic buttons have already changed their state when BN_CLICKED arrives, so the core
    // reads the new values. The base class still gets the message, since it handles the commands
    // of bound actions.
    if ((AId == idTCP || AId == idUDP || AId == idSessions) && ACode == BN_CLICKED)
        FCore.SessionControlsUpdate();
    TFormWin32::Command(AId, ACode, AControl);
}

void TReflectorEditorWin32::SetBindingRows(const std::vector<TBindingRow>& ARows) {
    std::vector<std::vector<std::string>> rows;
    for (const TBindingRow& row : ARows)
        rows.push_back({row.IP, row.Port});
    SetListRows(FBindings, rows);
}

void TReflectorEditorWin32::AddBindingRow(const TBindingRow& ARow) {
    AddListRow(FBindings, {ARow.IP, ARow.Port});
}

void TReflectorEditorWin32::DeleteBindingRow(int AIndex) {
    // AIndex counts from zero in the order of the rows shown, and the rows below move up by one.
    ListView_DeleteItem(FBindings, AIndex);
}

bool TReflectorEditorWin32::ExecuteBindingEditor(std::string& AIP, std::int32_t& APort) {
    // Owned by this window, so the editor runs modally over it, and it lives only for this call.
    // Both values travel by reference, and the result is passed on unchanged.
    TBindingEditorWin32 editor(FHandle);
    return editor.Core().Execute(AIP, APort);
}

LRESULT TReflectorEditorWin32::Notify(NMHDR& AHeader) {
    // A change of selection arrives as this notification, so the actions are updated at once and
    // not only at the next tick of the update timer.
    if (AHeader.idFrom == idBindings && AHeader.code == LVN_ITEMCHANGED)
        UpdateActions();
    return TFormWin32::Notify(AHeader);
}

} // namespace win32ui
