/*
 * Declares the window that serves TfrmTarnwick as its view and owns the worker thread for slow
 * service commands. The core calls the ITarnwickWindow overrides to show rows, ask questions and
 * start background work, while the form base calls the protected overrides for layout, messages
 * and timers. FWorker and FThen tie the two together: they are set when work starts and cleared on
 * the window thread when its message arrives.
 */
#pragma once
// The reflector list window's Win32 window: the tab control with the General
// (service button, logo), Reflectors (tool bar, list), About (credits) and
// Status (the running service's reflectors) pages.

#include "config-ui/frmTarnwickU.h"
#include "config-ui/win32/FormWin32.h"

#include <thread>

namespace win32ui {

class TTarnwickWindowWin32 : public TFormWin32, public ITarnwickWindow {
public:
    // Control ids (also used by the window tests).
    enum {
        idPages = 101,
        idServiceGroup,
        idLogo,
        idBusyText,
        idBusyProgress,
        idToolBar,
        idReflectors,
        idScrollText,
        idStatusMessage,
        idStatusList
    };

    // AOwner: the window that shows this one modally (none for the main window).
    explicit TTarnwickWindowWin32(HWND AOwner = nullptr, TServiceControlManager* AManager = nullptr);
    // May block, since it waits for a worker that is still running.
    ~TTarnwickWindowWin32() override;
    TfrmTarnwick& Core() { return FCore; }
    HWND ServiceButton() const { return FServiceButton; }

    // The tab's index, which ShowPage compares with the tab constants of TfrmTarnwick. The tabs
    // must therefore be inserted in the order of those constants.
    int ActivePage() const override;
    void SetActivePage(int APage) override;
    void SetReflectorRows(const std::vector<TReflectorRow>& ARows) override;
    int SelectedReflectorRow() const override { return SelectedListRow(FReflectors); }
    bool ExecuteReflectorEditor(TReflectorSettings& AReflectorSettings, const TStringList& AOtherNames) override;
    bool Confirm(const std::string& AMessage) override { return ConfirmBox(FHandle, AMessage); }
    int Choose(const std::string& AMessage, const TStringList& AButtons) override {
        return ChooseBox(FHandle, AMessage, AButtons);
    }
    void ShowError(const std::string& AMessage) override { ShowErrorBox(FHandle, AMessage); }
    void SetCaption(const std::string& ACaption) override { SetControlText(FHandle, ACaption); }
    void RunInBackground(const std::string& ABusyText, std::function<void()> AWork,
                         std::function<void()> AThen) override;
    void ActionChanged(int AAction, const TActionState& AState) override { ShowAction(AAction, AState); }

protected:
    void Layout() override;
    LRESULT Notify(NMHDR& AHeader) override;
    LRESULT WndProc(UINT AMessage, WPARAM AWParam, LPARAM ALParam) override;
    // Refuses a close while work is unfinished, the same condition that WM_CLOSE tests in WndProc.
    bool CloseQuery() override { return !FWorker.joinable(); }
    void Timer(UINT_PTR AId) override {
        if (AId == StatusTimerId)
            RefreshServiceStatus();
    }
    void Closed() override;

private:
    void ShowPage(int APage);
    void RefreshServiceStatus();
    // Timer ids count per window, so this 1 does not clash with the timer 1 of the status window.
    static constexpr UINT_PTR StatusTimerId = 1;

    // Constructed with a reference to this window before the handles below are initialised, so its
    // constructor must not use them.
    TfrmTarnwick FCore;
    HWND FPages = nullptr;
    HWND FServiceGroup = nullptr;
    HWND FServiceButton = nullptr;
    HWND FBusyText = nullptr;
    HWND FBusyProgress = nullptr;
    HWND FLogo = nullptr;
    HWND FToolBar = nullptr;
    HWND FReflectors = nullptr;
    HWND FScrollText = nullptr;
    HWND FStatusMessage = nullptr;
    HWND FStatusList = nullptr;
    // True when the window was created without an owner; its closing then ends the program's
    // message loop.
    bool FMainWindow = false;
    // Joinable from the start of a background command until WM_WORK_DONE joins it. The busy checks
    // read this instead of a separate flag.
    std::thread FWorker;
    // The follow-up of the running work, empty when there is none. The worker never touches it, so
    // it needs no lock.
    std::function<void()> FThen;
};

} // namespace win32ui
