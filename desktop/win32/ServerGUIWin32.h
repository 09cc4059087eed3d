#pragma once
// The desktop host's Win32 window: the tool bar (Start/Stop, Refresh, Config, Status),
// the logo, the status bar and the 30-second timer.

#include "config-ui/win32/FormWin32.h"
#include "config-ui/win32/StatusViewWin32.h"
#include "desktop/frmServerGUIU.h"

#include <memory>

namespace win32ui {

class TServerGUIWin32 : public TFormWin32, public IServerGUIWindow {
public:
    // Control ids (also used by the window tests).
    enum { idToolBar = 101, idLogo, idStatusBar };

    TServerGUIWin32();
    TfrmServerGUI& Core() { return FCore; }
    std::string StatusText() const;

    void SetStatusText(const std::string& AText) override;
    void ShowError(const std::string& AMessage) override { ShowErrorBox(FHandle, AMessage); }
    void RunConfigWindow() override;
    void ShowStatusWindow() override;
    // The status window, once opened.
    TStatusWindowWin32* StatusWindow() const { return FStatusWindow.get(); }
    void ActionChanged(int AAction, const TActionState& AState) override { ShowAction(AAction, AState); }

protected:
    void Layout() override;
    void Timer(UINT_PTR AId) override;
    void Closed() override { PostQuitMessage(0); }

private:
    static constexpr UINT_PTR RefreshTimerId = 1;
    TfrmServerGUI FCore;
    HWND FToolBar = nullptr;
    HWND FLogo = nullptr;
    HWND FStatusBar = nullptr;
    std::unique_ptr<TStatusWindowWin32> FStatusWindow;
};

} // namespace win32ui
