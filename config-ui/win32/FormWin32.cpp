/*
 * Gives the Win32 windows their common base: text access, message boxes, the message loop, the
 * form class and report lists. CreateForm makes the window and ties it to its object, after which
 * StaticWndProc passes messages to WndProc and on to the virtual methods. FBindings links actions
 * to push buttons and tool bar buttons: ShowAction carries a state out to them, while clicks and
 * Alt letters come back through TriggerAction. A timer refreshes the actions. Sizes are given at
 * 96 dpi and scaled by FDpi, so CreateForm must run before controls are added.
 */
#include "config-ui/win32/FormWin32.h"
#include "config-ui/win32/dmReflectorWin32.h"
#include "platform/TextCodec.h"

#include <algorithm>

namespace win32ui {

std::wstring Wide(const std::string& AText) {
    return platform::ToWide(AText);
}

std::string Narrow(const std::wstring& AText) {
    return platform::FromWide(AText);
}

// The buffer has room for the terminating null, and the text is then cut to the count really
// copied, as the length asked for beforehand may be too large. For "10" the buffer holds 3
// characters and the result 2; an empty control gives an empty string.
std::string ControlText(HWND AControl) {
    const int length = GetWindowTextLengthW(AControl);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(AControl, text.data(), length + 1)));
    return Narrow(text);
}

void SetControlText(HWND AControl, const std::string& AText) {
    SetWindowTextW(AControl, Wide(AText).c_str());
}

namespace {

// Title of the boxes that CallHandlerWin32 shows; the other boxes have fixed titles.
std::string GApplicationTitle;

// What the hook does to the next message box of this thread: give it the
// application's message font, and rename its buttons.
struct TBoxStyle {
    // Set from the moment the hook is installed until the box is activated; null tells
    // MessageBoxStyled that BoxHook has already removed it.
    HHOOK Hook = nullptr;
    // Button ids of the message box with the captions that replace the standard ones.
    std::vector<std::pair<int, std::wstring>> Buttons;
};
// A hook procedure is given no data of its own, so MessageBoxStyled passes the style to BoxHook
// through this variable.
TBoxStyle GBoxStyle;

// Returning TRUE keeps the enumeration going to the next child.
BOOL CALLBACK SetFontOnChild(HWND AChild, LPARAM AFont) {
    SendMessageW(AChild, WM_SETFONT, static_cast<WPARAM>(AFont), TRUE);
    return TRUE;
}

// At HCBT_ACTIVATE the box and its buttons exist, so font and captions can be changed before the
// user works with them. Without a font name the box keeps its own font.
LRESULT CALLBACK BoxHook(int ACode, WPARAM AWParam, LPARAM ALParam) {
    if (ACode == HCBT_ACTIVATE) {
        const HWND box = reinterpret_cast<HWND>(AWParam);
        if (!TdmReflector::Instance().FontName().empty())
            EnumChildWindows(box, SetFontOnChild, reinterpret_cast<LPARAM>(TdmReflector::Instance().MessageFont()));
        for (const auto& [id, caption] : GBoxStyle.Buttons)
            SetDlgItemTextW(box, id, caption.c_str());
        // The hook removes itself at the first activation, so that windows activated later are not
        // restyled. Returning 0 lets the activation go ahead.
        UnhookWindowsHookEx(GBoxStyle.Hook);
        GBoxStyle.Hook = nullptr;
        return 0;
    }
    return CallNextHookEx(nullptr, ACode, AWParam, ALParam);
}

// The hook is installed for this thread just before the box opens, with the captions already in
// place for it.
int MessageBoxStyled(HWND AOwner, const std::string& AMessage, const char* ATitle, UINT AType,
                     std::vector<std::pair<int, std::wstring>> AButtons = {}) {
    GBoxStyle.Buttons = std::move(AButtons);
    GBoxStyle.Hook = SetWindowsHookExW(WH_CBT, BoxHook, nullptr, GetCurrentThreadId());
    const int result = MessageBoxW(AOwner, Wide(AMessage).c_str(), Wide(ATitle).c_str(), AType);
    // Still set when no activation took place, for example because the box could not be created;
    // left installed, the hook would restyle the next window activated.
    if (GBoxStyle.Hook) {
        UnhookWindowsHookEx(GBoxStyle.Hook);
        GBoxStyle.Hook = nullptr;
    }
    return result;
}

} // namespace

void SetApplicationTitle(const std::string& ATitle) {
    GApplicationTitle = ATitle;
}

const std::string& ApplicationTitle() {
    return GApplicationTitle;
}

// The handler runs inside CallHandler, and a message reported there is shown over AOwner under the
// application's title.
void CallHandlerWin32(HWND AOwner, const std::function<void()>& AHandler) {
    CallHandler(AHandler, [AOwner](const std::string& AMessage) {
        MessageBoxStyled(AOwner, AMessage, GApplicationTitle.c_str(), MB_OK | MB_ICONERROR);
    });
}

void ShowErrorBox(HWND AOwner, const std::string& AMessage) {
    MessageBoxStyled(AOwner, AMessage, "Error", MB_OK | MB_ICONERROR);
}

// Any result but Yes counts as a refusal, a box that could not be shown included.
bool ConfirmBox(HWND AOwner, const std::string& AMessage) {
    return MessageBoxStyled(AOwner, AMessage, "Confirm", MB_YESNO | MB_ICONQUESTION) == IDYES;
}

// The captions are laid over the Yes, No and Cancel buttons, and the answer is the caption's
// index: No gives 1. At most three captions are used, and fewer than three give a box with Yes and
// No.
int ChooseBox(HWND AOwner, const std::string& AMessage, const TStringList& AButtons) {
    static constexpr int ids[3] = {IDYES, IDNO, IDCANCEL};
    std::vector<std::pair<int, std::wstring>> buttons;
    for (std::size_t i = 0; i < AButtons.size() && i < 3; ++i)
        buttons.emplace_back(ids[i], Wide(AButtons[i]));
    const UINT type = (AButtons.size() >= 3 ? MB_YESNOCANCEL : MB_YESNO) | MB_ICONQUESTION;
    const int result = MessageBoxStyled(AOwner, AMessage, "Confirm", type, std::move(buttons));
    // With three buttons Esc answers as Cancel, which is index 2. A result that matches no button,
    // such as the 0 of a failed box, ends in -1.
    for (std::size_t i = 0; i < AButtons.size() && i < 3; ++i)
        if (result == ids[i])
            return static_cast<int>(i);
    return -1;
}

// Handles one message and returns false when the loop should end. WM_QUIT is posted again with its
// exit code, so that a loop around a modal one ends as well.
bool ProcessMessage() {
    MSG message;
    if (GetMessageW(&message, nullptr, 0, 0) <= 0) {
        PostQuitMessage(static_cast<int>(message.wParam));
        return false;
    }
    // IsDialogMessageW gives these ordinary windows a dialog's keys: Tab, arrows, Enter and Alt
    // letters. It needs the top-level window, while the message may be for a control deep inside.
    // A message it has handled must not be dispatched again.
    const HWND root = message.hwnd ? GetAncestor(message.hwnd, GA_ROOT) : nullptr;
    if (!root || !IsDialogMessageW(root, &message)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return true;
}

// TFormWin32

namespace {

const wchar_t* const FormClass = L"TarnwickForm";

// The forms share one window class, which is registered at the first call.
void RegisterFormClass() {
    static bool registered = false;
    if (registered)
        return;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    // Messages sent during creation get the default handling, as no object is attached yet;
    // CreateForm puts StaticWndProc in place afterwards.
    windowClass.lpfnWndProc = DefWindowProcW;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH));
    windowClass.lpszClassName = FormClass;
    windowClass.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_TARNWICK));
    windowClass.hIconSm = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_TARNWICK),
                                                        IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                                        GetSystemMetrics(SM_CYSMICON), 0));
    RegisterClassExW(&windowClass);
    registered = true;
}

} // namespace

// The object is detached before the window is destroyed: the derived part is already gone, and the
// messages of the destruction must not reach its virtual methods. The font goes last because the
// controls use it until they are destroyed. FHandle is null when WM_CLOSE has already destroyed
// the window.
TFormWin32::~TFormWin32() {
    if (FHandle) {
        SetWindowLongPtrW(FHandle, GWLP_USERDATA, 0);
        SetWindowLongPtrW(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(DefWindowProcW));
        DestroyWindow(FHandle);
    }
    if (FFont)
        DeleteObject(FFont);
}

// The window starts at 100 by 100 and gets its real size once its dpi is known. Throws when the
// window cannot be created, so code after the call can rely on FHandle.
void TFormWin32::CreateForm(const std::string& ACaption, DWORD AStyle, int AClientWidth, int AClientHeight,
                            HWND AOwner) {
    RegisterFormClass();
    FOwner = AOwner;
    FHandle = CreateWindowExW(WS_EX_CONTROLPARENT | ((AStyle & WS_THICKFRAME) ? 0 : WS_EX_DLGMODALFRAME), FormClass,
                              Wide(ACaption).c_str(), AStyle | WS_CLIPCHILDREN, CW_USEDEFAULT, CW_USEDEFAULT, 100,
                              100, AOwner, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!FHandle)
        throw std::runtime_error("The window \"" + ACaption + "\" could not be created");
    // The pointer is stored before the procedure is changed, so that StaticWndProc finds the form
    // from its first message on.
    SetWindowLongPtrW(FHandle, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    SetWindowLongPtrW(FHandle, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(StaticWndProc));
    // The dpi comes first, since the font and the scaled sizes below depend on it.
    FDpi = WindowDpi(FHandle);
    FFont = TdmReflector::Instance().CreateDefaultFont(FDpi);
    SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);

    // The client size asked for, centred over the owner (or the screen's work area).
    RECT frame{0, 0, Scale(AClientWidth), Scale(AClientHeight)};
    // Grows the client rectangle by the frame, which can make left and top negative: a client 400
    // wide with 8 px borders becomes -8 to 408, a width of 416.
    AdjustWindowRectEx(&frame, static_cast<DWORD>(GetWindowLongW(FHandle, GWL_STYLE)), FALSE,
                       static_cast<DWORD>(GetWindowLongW(FHandle, GWL_EXSTYLE)));
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    RECT area;
    if (AOwner && IsWindowVisible(AOwner))
        GetWindowRect(AOwner, &area);
    else
        SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
    // Half of the spare room goes to each side. A window larger than the area would start too far
    // left or up, so the result stops at 0: an owner at 100, 400 wide, and a window of 800 give
    // -100, which becomes 0.
    const int x = std::max(0L, area.left + (area.right - area.left - width) / 2);
    const int y = std::max(0L, area.top + (area.bottom - area.top - height) / 2);
    SetWindowPos(FHandle, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
    // Every 250 ms WM_TIMER leads to UpdateActions; the timer ends with the window.
    SetTimer(FHandle, UpdateTimerId, 250, nullptr);
}

// ABounds carries left, top, width and height at 96 dpi. For a child window the menu argument
// holds the control's id.
HWND TFormWin32::AddControl(const wchar_t* AClass, const std::string& AText, DWORD AStyle, int AId,
                            DWORD AExStyle, RECT ABounds) {
    const HWND control = CreateWindowExW(AExStyle, AClass, Wide(AText).c_str(), AStyle | WS_CHILD | WS_VISIBLE,
                                         Scale(ABounds.left), Scale(ABounds.top), Scale(ABounds.right),
                                         Scale(ABounds.bottom), FHandle, reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)),
                                         GetModuleHandleW(nullptr), nullptr);
    // The control only borrows the font; the form owns it, replaces it in DpiChanged and deletes
    // it in its destructor.
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    return control;
}

namespace {

// The native group box leaves its inside unpainted: what lies behind it shows
// through where the framed controls do not cover it.
LRESULT CALLBACK GroupBoxProc(HWND ABox, UINT AMessage, WPARAM AWParam, LPARAM ALParam, UINT_PTR, DWORD_PTR) {
    if (AMessage == WM_PAINT) {
        // Taken with GetDC, not BeginPaint, so that the area still counts as unpainted and the
        // default procedure draws the frame and caption over the white.
        const HDC dc = GetDC(ABox);
        RECT client;
        GetClientRect(ABox, &client);
        FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        ReleaseDC(ABox, dc);
    }
    return DefSubclassProc(ABox, AMessage, AWParam, ALParam);
}

} // namespace

// The framed controls are siblings of the box, not its children, so WS_CLIPSIBLINGS is what keeps
// its white fill off them.
HWND TFormWin32::AddGroupBox(const std::string& ACaption, int AId) {
    const HWND box = AddControl(L"BUTTON", ACaption, BS_GROUPBOX | WS_CLIPSIBLINGS, AId);
    // At the bottom of the Z order the box lies behind the controls it frames, whichever of them
    // was created first.
    SetWindowPos(box, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    SetWindowSubclass(box, GroupBoxProc, 1, 0);
    return box;
}

// Takes 96 dpi units. Z order, and with it the Tab order, stays as it is.
void TFormWin32::Place(HWND AControl, int AX, int AY, int AWidth, int AHeight) const {
    SetWindowPos(AControl, nullptr, Scale(AX), Scale(AY), Scale(AWidth), Scale(AHeight),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// The reverse of Scale, so that Layout can reckon at 96 dpi: 600 pixels at 144 dpi give 400.
int TFormWin32::ClientWidth96() const {
    RECT client;
    GetClientRect(FHandle, &client);
    return MulDiv(client.right, 96, static_cast<int>(FDpi));
}

int TFormWin32::ClientHeight96() const {
    RECT client;
    GetClientRect(FHandle, &client);
    return MulDiv(client.bottom, 96, static_cast<int>(FDpi));
}

// Replaces the button's id with the action's command id, which is how its click finds the action
// in Command. The state is shown at once if the actions are set.
void TFormWin32::BindButton(HWND AButton, int AAction) {
    SetWindowLongPtrW(AButton, GWLP_ID, ActionCommandBase + AAction);
    FBindings.push_back({AAction, AButton, false});
    if (FActions)
        ShowAction(AAction, FActions->State(AAction));
}

// FActions must be set before this is called, because the captions, images and states are read
// from it. A negative entry in AActions stands for a separator.
HWND TFormWin32::AddToolBar(const std::vector<int>& AActions, bool AShowText, int AId) {
    // In the Tab order: a keyboard user reaches the buttons and presses them
    // with the arrow keys and Enter.
    const DWORD style = WS_TABSTOP | TBSTYLE_FLAT | TBSTYLE_TOOLTIPS | CCS_NODIVIDER | CCS_NORESIZE |
                        CCS_NOPARENTALIGN | (AShowText ? 0 : TBSTYLE_LIST);
    const HWND bar = AddControl(TOOLBARCLASSNAMEW, "", style, AId);
    SendMessageW(bar, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    // Together with the list style this keeps the captions from being drawn, though the buttons
    // still have them as text.
    if (!AShowText)
        SendMessageW(bar, TB_SETEXTENDEDSTYLE, 0, TBSTYLE_EX_MIXEDBUTTONS);
    SendMessageW(bar, TB_SETIMAGELIST, 0, reinterpret_cast<LPARAM>(TdmReflector::Instance().ImageListCommon(FDpi)));
    SendMessageW(bar, TB_SETDISABLEDIMAGELIST, 0,
                 reinterpret_cast<LPARAM>(TdmReflector::Instance().DisabledImageListCommon(FDpi)));
    std::vector<TBBUTTON> buttons;
    std::vector<std::wstring> captions;
    // The buttons point into these strings. Without the reserve a growing vector would move them
    // and leave earlier buttons with dangling pointers.
    captions.reserve(AActions.size());
    for (const int action : AActions) {
        TBBUTTON button{};
        if (action < 0) {
            button.fsStyle = BTNS_SEP;
        } else {
            const TActionState& state = FActions->State(action);
            captions.push_back(Wide(state.Caption));
            button.iBitmap = state.ImageIndex;
            button.idCommand = ActionCommandBase + action;
            button.fsState = state.Enabled ? TBSTATE_ENABLED : 0;
            // Captioned buttons share one width, so that a changed caption
            // (Start, Stop) moves no other button.
            button.fsStyle = static_cast<BYTE>(BTNS_BUTTON | (AShowText ? 0 : BTNS_AUTOSIZE));
            button.iString = reinterpret_cast<INT_PTR>(captions.back().c_str());
        }
        buttons.push_back(button);
    }
    // The captions have to live until this call, which reads them through iString.
    SendMessageW(bar, TB_ADDBUTTONSW, buttons.size(), reinterpret_cast<LPARAM>(buttons.data()));
    if (AShowText) {
        // 45 x 44 px, wider where a caption needs it, so that no caption is cut.
        SendMessageW(bar, TB_SETBUTTONSIZE, 0, MAKELPARAM(Scale(45), Scale(44)));
        SendMessageW(bar, TB_SETBUTTONWIDTH, 0, MAKELPARAM(Scale(45), Scale(90)));
    } else
        SendMessageW(bar, TB_SETBUTTONSIZE, 0, MAKELPARAM(Scale(31), Scale(30)));
    // The bindings share the bar's handle; the command id tells ShowAction which button is meant.
    // Separators get no binding.
    for (const int action : AActions)
        if (action >= 0)
            FBindings.push_back({action, bar, true});
    return bar;
}

// An action may be bound to several controls, so the loop goes on after a match. A tool bar button
// is reached through its bar and command id, a push button through its own handle.
void TFormWin32::ShowAction(int AAction, const TActionState& AState) {
    for (const TBinding& binding : FBindings) {
        if (binding.Action != AAction)
            continue;
        if (binding.ToolButton) {
            std::wstring caption = Wide(AState.Caption);
            TBBUTTONINFOW info{};
            info.cbSize = sizeof(info);
            info.dwMask = TBIF_TEXT | TBIF_IMAGE | TBIF_STATE;
            info.pszText = caption.data();
            info.iImage = AState.ImageIndex;
            info.fsState = AState.Enabled ? TBSTATE_ENABLED : 0;
            SendMessageW(binding.Control, TB_SETBUTTONINFOW, ActionCommandBase + AAction,
                         reinterpret_cast<LPARAM>(&info));
        } else {
            // The caption with its Alt mnemonic, which the dialog keys handle.
            const std::string caption = MnemonicCaption(AState.Caption);
            // An unchanged caption is not written again, which spares the button a repaint.
            if (ControlText(binding.Control) != caption)
                SetControlText(binding.Control, caption);
            EnableWindow(binding.Control, AState.Enabled);
            // Without an image index the button's picture is left as it is.
            if (AState.ImageIndex >= 0)
                SendMessageW(binding.Control, BM_SETIMAGE, IMAGE_ICON,
                             reinterpret_cast<LPARAM>(TdmReflector::Instance().ImageIcon(AState.ImageIndex, FDpi)));
        }
    }
}

// Clicks from Command and letters from TriggerMnemonic both end here, so that a failure in an
// action is reported in a box over this form.
void TFormWin32::TriggerAction(int AAction) {
    CallHandlerWin32(FHandle, [this, AAction] { FActions->Trigger(AAction); });
}

// Folds a to z to capitals before comparing, so "s" matches "S". Push buttons are passed over
// because the dialog keys handle the letters in their captions. The first visible match wins, and
// the result tells WndProc whether the key was used.
bool TFormWin32::TriggerMnemonic(wchar_t AKey) {
    const wchar_t key = (AKey >= L'a' && AKey <= L'z') ? static_cast<wchar_t>(AKey - L'a' + L'A') : AKey;
    for (const TBinding& binding : FBindings)
        if (binding.ToolButton && IsWindowVisible(binding.Control) &&
            static_cast<wchar_t>(MnemonicOf(FActions->State(binding.Action))) == key) {
            TriggerAction(binding.Action);
            return true;
        }
    return false;
}

void TFormWin32::UpdateActions() {
    if (FActions)
        CallHandlerWin32(FHandle, [this] { FActions->UpdateAll(); });
}

// Runs its own message loop until EndModal sets a result, the window is destroyed or the program
// quits, which counts as Cancel. The window is hidden afterwards, not destroyed, and the object
// still owns it.
TModalResult TFormWin32::ShowModalForm() {
    FModalResult = mrNone;
    FInModal = true;
    // An owner that was already disabled, say by another modal window, must stay so; it is enabled
    // again at the end only if it was disabled here.
    const bool ownerEnabled = FOwner && IsWindowEnabled(FOwner);
    if (ownerEnabled)
        EnableWindow(FOwner, FALSE);
    ShowWindow(FHandle, SW_SHOW);
    SetForegroundWindow(FHandle);
    while (FModalResult == mrNone && IsWindow(FHandle)) {
        if (!ProcessMessage()) {
            FModalResult = mrCancel;
            break;
        }
    }
    // The owner is enabled again before this window hides, so that Windows
    // gives the activation back to it.
    if (ownerEnabled)
        EnableWindow(FOwner, TRUE);
    if (IsWindow(FHandle))
        ShowWindow(FHandle, SW_HIDE);
    // Asks for the activation outright, for the case that hiding did not bring the owner to the
    // front.
    if (FOwner)
        SetActiveWindow(FOwner);
    FInModal = false;
    return FModalResult;
}

// The remembered control may since have been destroyed, hidden or disabled, as happens when one
// entry takes another's place. The first stop of the Tab order then gets the focus.
void TFormWin32::RestoreFocus() {
    HWND focus = FLastFocus;
    if (!focus || !IsWindow(focus) || !IsChild(FHandle, focus) || !IsWindowVisible(focus) ||
        !IsWindowEnabled(focus))
        focus = GetNextDlgTabItem(FHandle, nullptr, FALSE);
    if (focus)
        SetFocus(focus);
}

// Only records the result. The loop in ShowModalForm sees it after the current message is
// finished, so code following this call still runs with the window in place.
void TFormWin32::EndModal(TModalResult AResult) {
    FModalResult = AResult;
}

// The hundred ids from ActionCommandBase on belong to the actions: ActionCommandBase + 3 triggers
// action 3. Other notification codes, such as focus changes, are ignored.
void TFormWin32::Command(int AId, int ACode, HWND AControl) {
    (void)AControl;
    if (AId >= ActionCommandBase && AId < ActionCommandBase + 100 && (ACode == BN_CLICKED || ACode == 0))
        TriggerAction(AId - ActionCommandBase);
}

LRESULT TFormWin32::Notify(NMHDR& AHeader) {
    if (AHeader.code == TTN_GETDISPINFOW) {
        // Tool tips of image-only tool bar buttons: the action's caption.
        auto& info = reinterpret_cast<NMTTDISPINFOW&>(AHeader);
        const int id = static_cast<int>(AHeader.idFrom) - ActionCommandBase;
        // The tool tip reads the text through a pointer after this method has returned, so the
        // string must outlive the call.
        static std::wstring text;
        for (const TBinding& binding : FBindings)
            if (binding.ToolButton && binding.Action == id && FActions) {
                text = Wide(FActions->State(id).Caption);
                info.lpszText = text.data();
            }
    }
    return 0;
}

// FDpi changes first, as the new font and the layout are reckoned from it.
void TFormWin32::DpiChanged(UINT ADpi, const RECT& ASuggested) {
    FDpi = ADpi;
    const HFONT old = FFont;
    FFont = TdmReflector::Instance().CreateDefaultFont(FDpi);
    SendMessageW(FHandle, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    for (HWND child = GetWindow(FHandle, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        SendMessageW(child, WM_SETFONT, reinterpret_cast<WPARAM>(FFont), FALSE);
    // The old font is deleted only after the form and its children have been given the new one.
    if (old)
        DeleteObject(old);
    SetWindowPos(FHandle, nullptr, ASuggested.left, ASuggested.top, ASuggested.right - ASuggested.left,
                 ASuggested.bottom - ASuggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    // Called directly as well, since a window whose size stays the same gets no WM_SIZE although
    // its scale has changed.
    Layout();
    InvalidateRect(FHandle, nullptr, TRUE);
}

LRESULT TFormWin32::WndProc(UINT AMessage, WPARAM AWParam, LPARAM ALParam) {
    switch (AMessage) {
    case WM_COMMAND:
        Command(LOWORD(AWParam), HIWORD(AWParam), reinterpret_cast<HWND>(ALParam));
        return 0;
    case WM_NOTIFY:
        return Notify(*reinterpret_cast<NMHDR*>(ALParam));
    case WM_SIZE:
        Layout();
        return 0;
    case WM_TIMER:
        // Timers with other ids are left to the derived form's Timer.
        if (AWParam == UpdateTimerId)
            UpdateActions();
        else
            Timer(AWParam);
        return 0;
    case WM_PRINTCLIENT: {
        // Themed check boxes and radio buttons paint their parent's background through this.
        RECT client;
        GetClientRect(FHandle, &client);
        FillRect(reinterpret_cast<HDC>(AWParam), &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        return 0;
    }
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLORBTN:
        // The white background of every window, behind labels and check boxes too.
        SetBkColor(reinterpret_cast<HDC>(AWParam), RGB(255, 255, 255));
        // A stock brush belongs to the system, so handing it out again and again leaves nothing to
        // delete.
        return reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
    case 0x02E0: // WM_DPICHANGED
        DpiChanged(HIWORD(AWParam), *reinterpret_cast<RECT*>(ALParam));
        return 0;
    // The message has two forms: with a nonzero low word in ALParam, AWParam is the control to go
    // to; otherwise AWParam gives the direction, and nonzero means backwards.
    case WM_NEXTDLGCTL: {
        // The dialog manager asks for this when Alt and a label's letter are
        // pressed, or a control moves the focus on; only a dialog's own window
        // class would handle it, and without it those keys would do nothing.
        const HWND target = LOWORD(ALParam) ? reinterpret_cast<HWND>(AWParam)
                                            : GetNextDlgTabItem(FHandle, GetFocus(), AWParam != 0);
        // A handle from outside this form is ignored.
        if (target && IsChild(FHandle, target)) {
            SetFocus(target);
            // As in a dialog, an entry reached by the keyboard has its text selected.
            if (SendMessageW(target, WM_GETDLGCODE, 0, 0) & DLGC_HASSETSEL)
                SendMessageW(target, EM_SETSEL, 0, -1);
        }
        return 0;
    }
    // The low four bits of the command are the system's own and are masked off. ALParam holds the
    // letter, and is 0 when Alt was pressed alone, which is left to the default handling.
    case WM_SYSCOMMAND:
        // Alt and a letter that no control's caption claims: the tool bars' buttons.
        if ((AWParam & 0xFFF0) == SC_KEYMENU && ALParam && TriggerMnemonic(static_cast<wchar_t>(ALParam)))
            return 0;
        return DefWindowProcW(FHandle, AMessage, AWParam, ALParam);
    case WM_ACTIVATE:
        // As a dialog does: the control that had the focus gets it back when
        // the window is active again (after a dialog or box it opened), the
        // first control of the Tab order when there was none.
        if (LOWORD(AWParam) == WA_INACTIVE) {
            // The focus is still on the control at this moment, so it can be remembered for
            // RestoreFocus.
            const HWND focus = GetFocus();
            if (focus && IsChild(FHandle, focus))
                FLastFocus = focus;
        } else if (!HIWORD(AWParam)) {
            // Skipped for a minimized window, which the high word reports. Returning 0 below keeps
            // the default handling from moving the focus to the form itself.
            RestoreFocus();
        }
        return 0;
    case WM_CLOSE:
        // Closing a modal form just ends its loop with Cancel. Otherwise CloseQuery may refuse,
        // and Closed runs while the window still exists.
        if (FInModal) {
            EndModal(mrCancel);
            return 0;
        }
        if (CloseQuery()) {
            Closed();
            DestroyWindow(FHandle);
        }
        return 0;
    default:
        return DefWindowProcW(FHandle, AMessage, AWParam, ALParam);
    }
}

LRESULT CALLBACK TFormWin32::StaticWndProc(HWND AWindow, UINT AMessage, WPARAM AWParam, LPARAM ALParam) {
    auto* form = reinterpret_cast<TFormWin32*>(GetWindowLongPtrW(AWindow, GWLP_USERDATA));
    if (!form)
        return DefWindowProcW(AWindow, AMessage, AWParam, ALParam);
    // The last message a window gets. Clearing FHandle tells the destructor and the modal loop
    // that the window is gone.
    if (AMessage == WM_NCDESTROY) {
        form->FHandle = nullptr;
        return DefWindowProcW(AWindow, AMessage, AWParam, ALParam);
    }
    return form->WndProc(AMessage, AWParam, ALParam);
}

// List views

HWND AddReportList(HWND AParent, HFONT AFont, int AId, const std::vector<std::string>& AColumns) {
    // The caller owns the font and places the list, which starts at 10 by 10.
    const HWND list = CreateWindowExW(
        WS_EX_CLIENTEDGE, WC_LISTVIEWW, L"",
        WS_CHILD | WS_VISIBLE | WS_TABSTOP | LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS | LVS_NOSORTHEADER, 0, 0,
        10, 10, AParent, reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)), GetModuleHandleW(nullptr), nullptr);
    SendMessageW(list, WM_SETFONT, reinterpret_cast<WPARAM>(AFont), FALSE);
    ListView_SetExtendedListViewStyle(list, LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    for (std::size_t i = 0; i < AColumns.size(); ++i) {
        std::wstring caption = Wide(AColumns[i]);
        LVCOLUMNW column{};
        column.mask = LVCF_TEXT | LVCF_WIDTH;
        column.pszText = caption.data();
        // A starting width, which SizeListColumns replaces once the list has its size.
        column.cx = 100;
        ListView_InsertColumn(list, static_cast<int>(i), &column);
    }
    return list;
}

// Appends at the end: in a list of two rows the new one has index 2. Column 0 must come first,
// because inserting it creates the row that the other columns are set on. An empty ARow adds
// nothing.
void AddListRow(HWND AList, const std::vector<std::string>& ARow) {
    const int index = ListView_GetItemCount(AList);
    for (std::size_t column = 0; column < ARow.size(); ++column) {
        std::wstring text = Wide(ARow[column]);
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iItem = index;
        item.iSubItem = static_cast<int>(column);
        item.pszText = text.data();
        if (column == 0)
            ListView_InsertItem(AList, &item);
        else
            ListView_SetItem(AList, &item);
    }
}

// Deleting the old rows also drops the selection, so a caller that wants to keep it has to read it
// beforehand.
void SetListRows(HWND AList, const std::vector<std::vector<std::string>>& ARows) {
    SendMessageW(AList, WM_SETREDRAW, FALSE, 0);
    // Turns repainting on again when the function is left, by an exception too; otherwise the list
    // would stay frozen on the screen.
    struct TResume {
        HWND List;
        ~TResume() {
            SendMessageW(List, WM_SETREDRAW, TRUE, 0);
            InvalidateRect(List, nullptr, TRUE);
        }
    } resume{AList};
    ListView_DeleteAllItems(AList);
    for (const auto& row : ARows)
        AddListRow(AList, row);
}

// The search starts before the first row and gives -1 when nothing is selected. The list allows a
// single selection, so the first hit is the only one.
int SelectedListRow(HWND AList) {
    return ListView_GetNextItem(AList, -1, LVNI_SELECTED);
}

// The columns share the width evenly, and the last takes what the division leaves: 400 pixels over
// three columns give 133, 133 and 134. A list without columns is left alone, which also avoids
// dividing by zero.
void SizeListColumns(HWND AList) {
    RECT client;
    GetClientRect(AList, &client);
    const HWND header = ListView_GetHeader(AList);
    const int count = header ? Header_GetItemCount(header) : 0;
    if (count <= 0)
        return;
    int left = client.right;
    for (int i = 0; i < count; ++i) {
        const int width = i + 1 == count ? left : client.right / count;
        ListView_SetColumnWidth(AList, i, width);
        left -= width;
    }
}

} // namespace win32ui
