#include "config-ui/win32/BindingEditorWin32.h"

#include <algorithm>

namespace win32ui {

TBindingEditorWin32::TBindingEditorWin32(HWND AOwner) : FCore(*this) {
    SetActions(&FCore.Actions());
    CreateForm(TfrmBindingEditor::Caption, WS_POPUP | WS_CAPTION | WS_SYSMENU, TfrmBindingEditor::ClientWidth,
               TfrmBindingEditor::ClientHeight, AOwner);
    FIPLabel = AddControl(L"STATIC", TfrmBindingEditor::IPAddressLabel, SS_LEFT, idIPLabel);
    // The address control places its four boxes when it is created: at its
    // final place and size, in its own font, Tahoma 11 px high.
    FIPFont = CreateFontW(-Scale(11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Tahoma");
    FIPAddress = AddControl(WC_IPADDRESSW, "", WS_TABSTOP, idIPAddress, 0, IPAddressBounds);
    SendMessageW(FIPAddress, WM_SETFONT, reinterpret_cast<WPARAM>(FIPFont), FALSE);
    for (const HWND box : OctetBoxes()) {
        SendMessageW(box, WM_SETFONT, reinterpret_cast<WPARAM>(FIPFont), FALSE);
        SetWindowSubclass(box, OctetBoxProc, 1, reinterpret_cast<DWORD_PTR>(this));
    }
    FIPButton = AddControl(L"BUTTON", TfrmBindingEditor::IPAddressButtonCaption, WS_TABSTOP | BS_PUSHBUTTON,
                           idIPAddressButton);
    FPortLabel = AddControl(L"STATIC", TfrmBindingEditor::PortLabel, SS_LEFT, idPortLabel);
    FPort = AddControl(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, idPort, WS_EX_CLIENTEDGE);
    FSave = AddControl(L"BUTTON", "", WS_TABSTOP | BS_PUSHBUTTON, 0);
    FCancel = AddControl(L"BUTTON", "", WS_TABSTOP | BS_PUSHBUTTON, 0);
    BindButton(FSave, TfrmBindingEditor::ActionSave);
    BindButton(FCancel, TfrmBindingEditor::ActionCancel);
    Layout();
}

TBindingEditorWin32::~TBindingEditorWin32() {
    if (FHandle)
        for (const HWND box : OctetBoxes())
            RemoveWindowSubclass(box, OctetBoxProc, 1);
    if (FIPFont)
        DeleteObject(FIPFont);
}

void TBindingEditorWin32::Layout() {
    const int width = ClientWidth96();
    const int height = ClientHeight96();
    Place(FIPLabel, 8, 6, 153, 15);
    Place(FIPAddress, IPAddressBounds.left, IPAddressBounds.top, IPAddressBounds.right, IPAddressBounds.bottom);
    // 15 px below the top edge of the entry's label, level with the octet boxes.
    Place(FIPButton, 165, 20, 32, 28);
    Place(FPortLabel, 201, 6, width - 209, 15);
    Place(FPort, 201, 22, width - 209, 24);
    Place(FCancel, width - 8 - 75, height - 6 - 35, 75, 35);
    Place(FSave, width - 8 - 75 - 6 - 75, height - 6 - 35, 75, 35);
}

std::array<HWND, 4> TBindingEditorWin32::OctetBoxes() const {
    std::array<HWND, 4> boxes{};
    std::vector<std::pair<LONG, HWND>> found;
    for (HWND child = GetWindow(FIPAddress, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT rect;
        GetWindowRect(child, &rect);
        found.emplace_back(rect.left, child);
    }
    std::sort(found.begin(), found.end());
    for (std::size_t i = 0; i < boxes.size() && i < found.size(); ++i)
        boxes[i] = found[i].second;
    return boxes;
}

void TBindingEditorWin32::SetIPAddress(const std::string& AIP) {
    // The text goes into the boxes as it is: a set address is not checked.
    const TIPv4Octets octets = SplitIPv4(AIP);
    const auto boxes = OctetBoxes();
    for (std::size_t i = 0; i < boxes.size(); ++i)
        SetControlText(boxes[i], octets[i]);
}

std::string TBindingEditorWin32::IPAddress() const {
    TIPv4Octets octets;
    const auto boxes = OctetBoxes();
    for (std::size_t i = 0; i < boxes.size(); ++i)
        octets[i] = ControlText(boxes[i]);
    return JoinIPv4(octets);
}

void TBindingEditorWin32::SetPortText(const std::string& AText) {
    SetControlText(FPort, AText);
}

std::string TBindingEditorWin32::PortText() const {
    return ControlText(FPort);
}

void TBindingEditorWin32::PopupAddressMenu() {
    RECT button;
    GetClientRect(FIPButton, &button);
    POINT corner{button.right, button.bottom};
    ClientToScreen(FIPButton, &corner);
    FCore.PopupMenuIPAddressPopup();
    const HMENU menu = CreatePopupMenu();
    for (std::size_t i = 0; i < FMenuItems.size(); ++i)
        AppendMenuW(menu, MF_STRING, i + 1, Wide(FMenuItems[i]).c_str());
    const auto chosen = static_cast<std::size_t>(TrackPopupMenu(
        menu, TPM_LEFTALIGN | TPM_TOPALIGN | TPM_RETURNCMD | TPM_NONOTIFY, corner.x, corner.y, 0, FHandle, nullptr));
    DestroyMenu(menu);
    if (chosen >= 1 && chosen <= FMenuItems.size())
        FCore.MenuItemIPAddressClick(FMenuItems[chosen - 1]);
}

void TBindingEditorWin32::SetAddressMenuItems(const TStringList& AItems) {
    FMenuItems = AItems;
}

void TBindingEditorWin32::Command(int AId, int ACode, HWND AControl) {
    if (AId == idIPAddressButton && ACode == BN_CLICKED) {
        CallHandlerWin32(FHandle, [this] { FCore.btnIPAddressClick(); });
        return;
    }
    TFormWin32::Command(AId, ACode, AControl);
}

bool TBindingEditorWin32::TypeIntoOctet(HWND ABox, const std::wstring& AInsert) {
    DWORD start = 0;
    DWORD end = 0;
    SendMessageW(ABox, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(ABox)) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(ABox, text.data(), static_cast<int>(text.size()))));
    start = std::min<DWORD>(start, static_cast<DWORD>(text.size()));
    end = std::clamp<DWORD>(end, start, static_cast<DWORD>(text.size()));
    const std::wstring candidate = text.substr(0, start) + AInsert + text.substr(end);
    const TOctetEdit edit = OctetAfterTyping(Narrow(candidate));
    if (!edit.Accepted)
        return true;
    SetControlText(ABox, edit.Text);
    const auto caret = static_cast<LPARAM>(edit.Text == Narrow(candidate) ? start + AInsert.size() : edit.Text.size());
    SendMessageW(ABox, EM_SETSEL, static_cast<WPARAM>(caret), caret);
    if (edit.MoveNext) {
        const auto boxes = OctetBoxes();
        for (std::size_t i = 0; i + 1 < boxes.size(); ++i)
            if (boxes[i] == ABox) {
                SetFocus(boxes[i + 1]);
                SendMessageW(boxes[i + 1], EM_SETSEL, 0, -1);
            }
    }
    return true;
}

LRESULT CALLBACK TBindingEditorWin32::OctetBoxProc(HWND ABox, UINT AMessage, WPARAM AWParam, LPARAM ALParam,
                                                   UINT_PTR, DWORD_PTR AEditor) {
    auto* editor = reinterpret_cast<TBindingEditorWin32*>(AEditor);
    switch (AMessage) {
    case WM_CHAR: {
        const auto character = static_cast<wchar_t>(AWParam);
        // Control keys (backspace, clipboard shortcuts) and the native control's
        // own move to the next box on "." keep their meaning; every other
        // keystroke goes through the octet rules.
        if (character < L' ' || character == L'.')
            break;
        editor->TypeIntoOctet(ABox, std::wstring(1, character));
        return 0;
    }
    case WM_PASTE: {
        std::wstring pasted;
        if (OpenClipboard(ABox)) {
            if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
                if (const auto* text = static_cast<const wchar_t*>(GlobalLock(data))) {
                    pasted = text;
                    GlobalUnlock(data);
                }
            }
            CloseClipboard();
        }
        editor->TypeIntoOctet(ABox, pasted);
        return 0;
    }
    default:
        break;
    }
    return DefSubclassProc(ABox, AMessage, AWParam, ALParam);
}

} // namespace win32ui
