/*
 * Shows the desktop host with Win32 controls around a TfrmServerGUI member that makes the
 * decisions. Refresh ticks arrive in Timer and go to the core, which answers through SetStatusText
 * and the other IServerGUIWindow overrides. The constructor creates the form, then its controls,
 * and only then starts the timer and loads the settings.
 */
#include "desktop/win32/ServerGUIWin32.h"
#include "config-ui/win32/PicturesWin32.h"
#include "config-ui/win32/TarnwickWindowWin32.h"

namespace win32ui {

TServerGUIWin32::TServerGUIWin32() : FCore(*this) {
    using TCore = TfrmServerGUI;
    SetActions(&FCore.Actions());
    CreateForm(TCore::Caption, WS_OVERLAPPEDWINDOW, TCore::ClientWidth, TCore::ClientHeight, nullptr);
    FToolBar = AddToolBar(TCore::ToolBar, true, idToolBar);
    FLogo = CreateLogoControl(FHandle, idLogo);
    FStatusBar = AddControl(STATUSCLASSNAMEW, "", SBARS_SIZEGRIP, idStatusBar);
    // One panel across the whole bar.
    int right = -1;
    // An edge of -1 stretches the part to the right border, so resizing needs no new value.
    SendMessageW(FStatusBar, SB_SETPARTS, 1, reinterpret_cast<LPARAM>(&right));
    Layout();
    SetTimer(FHandle, RefreshTimerId, TCore::TimerInterval, nullptr);
    CallHandlerWin32(FHandle, [this] { FCore.FormCreate(); });
    UpdateActions();
}

void TServerGUIWin32::Layout() {
    // The status bar is created last, so once it exists the tool bar and logo do too.
    if (!FStatusBar)
        return;
    RECT client;
    GetClientRect(FHandle, &client);
    // On WM_SIZE the status bar places itself at the bottom of its parent; its height is measured
    // after that.
    SendMessageW(FStatusBar, WM_SIZE, 0, 0);
    RECT status;
    GetWindowRect(FStatusBar, &status);
    const int statusHeight = status.bottom - status.top;
    const int bar = Scale(56);
    SetWindowPos(FToolBar, nullptr, 0, 0, client.right, bar, SWP_NOZORDER | SWP_NOACTIVATE);
    // The logo gets what is left: 335 high with bars of 56 and 22 leaves 257. A window shorter
    // than both bars gives 0, not a negative height.
    SetWindowPos(FLogo, nullptr, 0, bar, client.right, std::max(0L, client.bottom - bar - statusHeight),
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

void TServerGUIWin32::Timer(UINT_PTR AId) {
    if (AId == RefreshTimerId)
        CallHandlerWin32(FHandle, [this] { FCore.TimerTimer(); });
}

void TServerGUIWin32::SetStatusText(const std::string& AText) {
    const std::wstring text = Wide(AText);
    SendMessageW(FStatusBar, SB_SETTEXTW, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

std::string TServerGUIWin32::StatusText() const {
    wchar_t text[256] = {};
    SendMessageW(FStatusBar, SB_GETTEXTW, 0, reinterpret_cast<LPARAM>(text));
    return Narrow(text);
}

void TServerGUIWin32::RunConfigWindow() {
    TTarnwickWindowWin32 window(FHandle);
    window.ShowModalForm();
}

} // namespace win32ui

namespace win32ui {

void TServerGUIWin32::ShowStatusWindow() {
    if (!FStatusWindow)
        FStatusWindow = std::make_unique<TStatusWindowWin32>(FHandle, [this] { return FCore.Status(); });
    FStatusWindow->Open();
}

} // namespace win32ui
