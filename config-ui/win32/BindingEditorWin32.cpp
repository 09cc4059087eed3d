/*
 * Shows the binding editor and hands its events to FCore, which answers through the
 * IBindingEditorWindow methods. The IPv4 address control and the IPv6 edit box share one place,
 * and the check box tells which of them counts. The octet boxes are subclassed: keys, pastes and
 * focus changes reach OctetBoxProc, pass through the octet rules and come back as text, caret and
 * a flag in FFresh, indexed left to right as OctetBoxes orders the boxes. The form must exist
 * before controls are added, and the subclasses must be removed before this object is gone.
 */
#include "config-ui/win32/BindingEditorWin32.h"

#include <algorithm>

namespace win32ui {

// The creation order of the controls is also their Tab order, and it ties each label's Alt letter
// to the entry created after it. SetActions comes before BindButton, which shows an action's state
// at once when the actions are known.
TBindingEditorWin32::TBindingEditorWin32(HWND AOwner) : FCore(*this) {
    SetActions(&FCore.Actions());
    CreateForm(TfrmBindingEditor::Caption, WS_POPUP | WS_CAPTION | WS_SYSMENU, TfrmBindingEditor::ClientWidth,
               TfrmBindingEditor::ClientHeight, AOwner);
    FIPLabel = AddControl(L"STATIC", MnemonicCaption(TfrmBindingEditor::IPAddressLabel), SS_LEFT, idIPLabel);
    // The address control places its four boxes when it is created: at its
    // final place and size, in its own font, Tahoma 11 px high.
    FIPFont = CreateFontW(-Scale(11), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                          CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"Tahoma");
    // IPAddressBounds holds left, top, width and height, not a right and bottom edge: the control
    // starts at 8, 22 and is 153 wide and 24 high.
    FIPAddress = AddControl(WC_IPADDRESSW, "", WS_TABSTOP, idIPAddress, 0, IPAddressBounds);
    SendMessageW(FIPAddress, WM_SETFONT, reinterpret_cast<WPARAM>(FIPFont), FALSE);
    // The address control made these boxes itself, so each is given the font and the subclass
    // directly. The editor's pointer travels as the subclass data, which is how the static
    // OctetBoxProc finds its object.
    for (const HWND box : OctetBoxes()) {
        SendMessageW(box, WM_SETFONT, reinterpret_cast<WPARAM>(FIPFont), FALSE);
        SetWindowSubclass(box, OctetBoxProc, 1, reinterpret_cast<DWORD_PTR>(this));
    }
    // The IPv6 entry takes the address control's place while it counts.
    FIPv6Address = AddControl(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, idIPv6Address, WS_EX_CLIENTEDGE);
    // The limit holds for what the user enters; text set through SetIPv6Address is not cut by it.
    SendMessageW(FIPv6Address, EM_LIMITTEXT, IPv6EntryMaxLength, 0);
    SetWindowSubclass(FIPv6Address, IPv6BoxProc, 1, reinterpret_cast<DWORD_PTR>(this));
    ShowWindow(FIPv6Address, SW_HIDE); // until the IPv6 entry is chosen
    FIPButton = AddControl(L"BUTTON", TfrmBindingEditor::IPAddressButtonCaption, WS_TABSTOP | BS_PUSHBUTTON,
                           idIPAddressButton);
    FPortLabel = AddControl(L"STATIC", MnemonicCaption(TfrmBindingEditor::PortLabel), SS_LEFT, idPortLabel);
    FPort = AddControl(L"EDIT", "", WS_TABSTOP | ES_AUTOHSCROLL, idPort, WS_EX_CLIENTEDGE);
    // Caption and id stay empty here because BindButton gives the button the action's command id
    // and caption.
    FSave = AddControl(L"BUTTON", "", WS_TABSTOP | BS_PUSHBUTTON, 0);
    FCancel = AddControl(L"BUTTON", "", WS_TABSTOP | BS_PUSHBUTTON, 0);
    FIPv6Check = AddControl(L"BUTTON", TfrmBindingEditor::IPv6CheckCaption, WS_TABSTOP | BS_AUTOCHECKBOX,
                            idIPv6Check);
    BindButton(FSave, TfrmBindingEditor::ActionSave);
    BindButton(FCancel, TfrmBindingEditor::ActionCancel);
    // The WM_SIZE sent while CreateForm sizes the window arrives before the controls exist, so
    // they are placed here.
    Layout();
}

// The subclasses are removed while the boxes still exist, because the base destructor destroys the
// window after this part of the object is gone and OctetBoxProc would then use a dead pointer.
// FHandle is null when the window was destroyed earlier, and its boxes went with it.
TBindingEditorWin32::~TBindingEditorWin32() {
    if (FHandle) {
        for (const HWND box : OctetBoxes())
            RemoveWindowSubclass(box, OctetBoxProc, 1);
        RemoveWindowSubclass(FIPv6Address, IPv6BoxProc, 1);
    }
    if (FIPFont)
        DeleteObject(FIPFont);
}

// Positions are in 96 dpi units, which Place scales. The buttons and the check box hang on the
// bottom edge, and the port box takes the width that is left, less a margin of 8.
void TBindingEditorWin32::Layout() {
    const int width = ClientWidth96();
    const int height = ClientHeight96();
    Place(FIPLabel, 8, 6, 153, 15);
    Place(FIPAddress, IPAddressBounds.left, IPAddressBounds.top, IPAddressBounds.right, IPAddressBounds.bottom);
    Place(FIPv6Address, IPAddressBounds.left, IPAddressBounds.top, IPAddressBounds.right, IPAddressBounds.bottom);
    // The 9 px centre the 17 px check box on the 35 px button row: in a client area 100 high the
    // buttons start at 59 and the check box at 68.
    Place(FIPv6Check, 8, height - 6 - 35 + 9, 60, 17);
    // 15 px below the top edge of the entry's label, level with the octet boxes.
    Place(FIPButton, 165, 20, 32, 28);
    Place(FPortLabel, 201, 6, width - 209, 15);
    Place(FPort, 201, 22, width - 209, 24);
    // Worked from the right edge: at a width of 300 Cancel starts at 217 and Save at 136, with 6
    // px between them.
    Place(FCancel, width - 8 - 75, height - 6 - 35, 75, 35);
    Place(FSave, width - 8 - 75 - 6 - 75, height - 6 - 35, 75, 35);
}

// Sorts the control's children by their left edge on the screen, so the result does not rest on
// the order in which the control created them. Entries without a child stay null.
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
    // Setting a box's text sends it no WM_CHAR, so the typing rule in OctetBoxProc is not run.
    const auto boxes = OctetBoxes();
    for (std::size_t i = 0; i < boxes.size(); ++i)
        SetControlText(boxes[i], octets[i]);
}

// Joins the boxes as they stand, half-filled or empty ones included; nothing is checked here.
std::string TBindingEditorWin32::IPAddress() const {
    TIPv4Octets octets;
    const auto boxes = OctetBoxes();
    for (std::size_t i = 0; i < boxes.size(); ++i)
        octets[i] = ControlText(boxes[i]);
    return JoinIPv4(octets);
}

void TBindingEditorWin32::SetIPv6Address(const std::string& AIP) {
    SetControlText(FIPv6Address, AIP);
}

std::string TBindingEditorWin32::IPv6Address() const {
    return ControlText(FIPv6Address);
}

// BM_SETCHECK sends no BN_CLICKED, so setting the check box from here does not come back through
// Command.
void TBindingEditorWin32::SetIPv6Chosen(bool AIPv6) {
    SendMessageW(FIPv6Check, BM_SETCHECK, AIPv6 ? BST_CHECKED : BST_UNCHECKED, 0);
    // The focus is looked up before the entries are swapped. An octet box is a child of the
    // address control, hence the test of the parent.
    const HWND focus = GetFocus();
    const bool hadFocus = focus == FIPv6Address || (focus && GetParent(focus) == FIPAddress);
    ShowWindow(FIPAddress, AIPv6 ? SW_HIDE : SW_SHOW);
    ShowWindow(FIPv6Address, AIPv6 ? SW_SHOW : SW_HIDE);
    // Without this the keyboard would stay with a hidden entry. A focus elsewhere, for instance on
    // the check box just clicked, is left where it is.
    if (hadFocus)
        SetFocus(AIPv6 ? FIPv6Address : OctetBoxes()[0]);
}

bool TBindingEditorWin32::IPv6Chosen() const {
    return SendMessageW(FIPv6Check, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

void TBindingEditorWin32::SetPortText(const std::string& AText) {
    SetControlText(FPort, AText);
}

std::string TBindingEditorWin32::PortText() const {
    return ControlText(FPort);
}

// The core is asked first, so that it can set FMenuItems before the menu is built from them. The
// menu's top left corner opens at the button's bottom right corner.
void TBindingEditorWin32::PopupAddressMenu() {
    RECT button;
    GetClientRect(FIPButton, &button);
    POINT corner{button.right, button.bottom};
    ClientToScreen(FIPButton, &corner);
    FCore.PopupMenuIPAddressPopup();
    const HMENU menu = CreatePopupMenu();
    for (std::size_t i = 0; i < FMenuItems.size(); ++i)
        AppendMenuW(menu, MF_STRING, i + 1, Wide(FMenuItems[i]).c_str());
    // TPM_RETURNCMD gives back the chosen id, and 0 when the menu is dismissed, which is why ids
    // start at 1: the third item has id 3 and is FMenuItems[2].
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
    // An automatic check box has already changed its state when BN_CLICKED arrives, so IPv6Chosen
    // gives the new choice.
    if (AId == idIPv6Check && ACode == BN_CLICKED) {
        CallHandlerWin32(FHandle, [this] { FCore.cbIPv6Click(IPv6Chosen()); });
        return;
    }
    TFormWin32::Command(AId, ACode, AControl);
}

namespace {

// An equal start and end place the caret and select nothing.
void SetCaret(HWND ABox, int ACaret) {
    SendMessageW(ABox, EM_SETSEL, static_cast<WPARAM>(ACaret), static_cast<LPARAM>(ACaret));
}

// Returns an empty string when the clipboard cannot be opened or holds no text.
std::string ClipboardText(HWND AOwner) {
    std::wstring text;
    if (OpenClipboard(AOwner)) {
        if (const HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            if (const auto* locked = static_cast<const wchar_t*>(GlobalLock(data))) {
                // The clipboard owns this memory, so the text is copied before the unlock and the
                // handle is not freed.
                text = locked;
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
    }
    return Narrow(text);
}

} // namespace

// Turns the selection's start and end into start and length: 1 to 3 becomes start 1, length 2. A
// window that is not an octet box counts as not fresh.
TOctetBox TBindingEditorWin32::BoxState(HWND ABox) const {
    DWORD start = 0;
    DWORD end = 0;
    SendMessageW(ABox, EM_GETSEL, reinterpret_cast<WPARAM>(&start), reinterpret_cast<LPARAM>(&end));
    const int index = IndexOf(ABox);
    return TOctetBox{ControlText(ABox), static_cast<int>(start), static_cast<int>(end) - static_cast<int>(start),
                     index >= 0 && FFresh[static_cast<std::size_t>(index)]};
}

int TBindingEditorWin32::IndexOf(HWND ABox) const {
    const auto boxes = OctetBoxes();
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (boxes[i] == ABox)
            return static_cast<int>(i);
    return -1;
}

// An index outside the four boxes is ignored, so moving on from the last box does nothing.
void TBindingEditorWin32::EnterOctet(int AIndex) {
    const auto boxes = OctetBoxes();
    if (AIndex < 0 || AIndex >= static_cast<int>(boxes.size()))
        return;
    const HWND box = boxes[static_cast<std::size_t>(AIndex)];
    // SetFocus sends WM_SETFOCUS before it returns, and its handler calls this method again; by
    // then the box has the focus, so the nesting ends there.
    if (GetFocus() != box)
        SetFocus(box); // WM_SETFOCUS below selects
    const TOctetBox entered = OctetEntered(ControlText(box));
    SendMessageW(box, EM_SETSEL, static_cast<WPARAM>(entered.SelStart),
                 static_cast<LPARAM>(entered.SelStart + entered.SelLength));
    FFresh[static_cast<std::size_t>(AIndex)] = entered.Fresh;
}

// Accepted and MoveNext are looked at separately, so a key may move on without changing the text.
// The caret follows the text, because setting the text resets it.
void TBindingEditorWin32::TypeIntoOctet(HWND ABox, const std::string& AKey) {
    const TOctetEdit edit = OctetAfterTyping(BoxState(ABox), AKey);
    if (edit.Accepted) {
        SetControlText(ABox, edit.Text);
        SetCaret(ABox, edit.Caret);
        if (const int index = IndexOf(ABox); index >= 0)
            FFresh[static_cast<std::size_t>(index)] = edit.Fresh;
    }
    if (edit.MoveNext)
        EnterOctet(IndexOf(ABox) + 1);
}

// One paste may fill several boxes. The rule sees the four texts and the selection before anything
// is written, and a refused paste leaves them untouched.
void TBindingEditorWin32::PasteIntoOctet(HWND ABox, const std::string& AText) {
    const int index = IndexOf(ABox);
    if (index < 0)
        return;
    TIPv4Octets octets;
    const auto boxes = OctetBoxes();
    for (std::size_t i = 0; i < boxes.size(); ++i)
        octets[i] = ControlText(boxes[i]);
    const TIPv4Paste paste = IPv4AfterPaste(octets, index, BoxState(ABox), AText);
    if (!paste.Accepted)
        return;
    // Rewrites the box pasted into and those whose text differs: for a paste into box 1 that turns
    // 10, 0, 0, 1 into 10, 0, 5, 1, boxes 1 and 2 are written.
    for (std::size_t i = 0; i < boxes.size(); ++i)
        if (paste.Octets[i] != octets[i] || static_cast<int>(i) == index) {
            SetControlText(boxes[i], paste.Octets[i]);
            FFresh[i] = false;
        }
    // The focus goes first, since entering a box sets its selection, which would undo the caret
    // set below.
    const HWND box = boxes[static_cast<std::size_t>(paste.Box)];
    if (GetFocus() != box)
        SetFocus(box);
    SetCaret(box, paste.Caret);
}

// Typing takes the characters an IPv6 entry may hold (IPv6EntryAccepts);
// whether the text is an address is the core's to say at Save.
LRESULT CALLBACK TBindingEditorWin32::IPv6BoxProc(HWND ABox, UINT AMessage, WPARAM AWParam, LPARAM ALParam,
                                                  UINT_PTR, DWORD_PTR) {
    if (AMessage == WM_CHAR) {
        const auto character = static_cast<wchar_t>(AWParam);
        // Characters below the space, such as backspace and Ctrl+V, pass on to the edit box.
        // Returning 0 drops a refused character.
        if (character >= L' ' && !IPv6EntryAccepts(Narrow(std::wstring(1, character)))) {
            MessageBeep(MB_OK);
            return 0;
        }
    }
    return DefSubclassProc(ABox, AMessage, AWParam, ALParam);
}

// Returning 0 keeps a message from the box's own handling; a break lets it through.
LRESULT CALLBACK TBindingEditorWin32::OctetBoxProc(HWND ABox, UINT AMessage, WPARAM AWParam, LPARAM ALParam,
                                                   UINT_PTR, DWORD_PTR AEditor) {
    auto* editor = reinterpret_cast<TBindingEditorWin32*>(AEditor);
    switch (AMessage) {
    case WM_CHAR: {
        const auto character = static_cast<wchar_t>(AWParam);
        // Ctrl+V pastes through the entry's paste rule (the address control
        // would otherwise drop it); other control keys (backspace, copy, cut)
        // keep their meaning; every other keystroke, the dot included, goes
        // through the typing rule.
        if (character == 0x16) {
            editor->PasteIntoOctet(ABox, ClipboardText(ABox));
            return 0;
        }
        if (character < L' ')
            break;
        editor->TypeIntoOctet(ABox, Narrow(std::wstring(1, character)));
        return 0;
    }
    // A paste that arrives as a message, as from the box's context menu, follows the same rule as
    // Ctrl+V.
    case WM_PASTE:
        editor->PasteIntoOctet(ABox, ClipboardText(ABox));
        return 0;
    case WM_SETFOCUS: {
        // Every way in (Tab, the dialog opening, a click) selects the box.
        const LRESULT result = DefSubclassProc(ABox, AMessage, AWParam, ALParam);
        // Runs after the default handling, so that the selection made here is the one that stays.
        editor->EnterOctet(editor->IndexOf(ABox));
        return result;
    }
    case WM_LBUTTONDOWN:
        // A click from elsewhere enters the box; a click inside the box that
        // holds the caret places the caret.
        if (GetFocus() != ABox) {
            // The click ends here: passed on, it would put the caret under the mouse and clear the
            // selection that WM_SETFOCUS has just made.
            SetFocus(ABox);
            return 0;
        }
        break;
    default:
        break;
    }
    return DefSubclassProc(ABox, AMessage, AWParam, ALParam);
}

} // namespace win32ui
