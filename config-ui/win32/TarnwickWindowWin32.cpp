/*
 * Builds the main window's tabbed pages, switches between them and runs service commands on a
 * worker thread. All controls are siblings in one window; ShowPage makes a page by showing its
 * controls and hiding the others. User events go from Notify and WndProc to FCore, which answers
 * through the ITarnwickWindow functions. RunInBackground starts FWorker, whose last step posts
 * WM_WORK_DONE; the window thread then joins it and runs FThen. Until that join the thread stays
 * joinable, and this is the busy state that the cursor, the close checks and the progress controls
 * go by.
 */
#include "config-ui/win32/TarnwickWindowWin32.h"
#include "config-ui/win32/PicturesWin32.h"
#include "config-ui/win32/ReflectorEditorWin32.h"
#include "config-ui/win32/StatusViewWin32.h"
#include "service/ControlChannel.h"

#include <iterator>

namespace win32ui {

namespace {
// Posted by the worker thread to this window. Messages from WM_APP up are left to the application,
// so no system control uses the number.
constexpr UINT WM_WORK_DONE = WM_APP + 10;
} // namespace

// FCore receives *this before any control exists, so its start-up work waits for FormCreate at the
// end, when its calls back into the window find their controls.
TTarnwickWindowWin32::TTarnwickWindowWin32(HWND AOwner, TServiceControlManager* AManager)
    : FCore(*this, AManager), FMainWindow(AOwner == nullptr) {
    using TCore = TfrmTarnwick;
    // The actions are set before the service button is bound, since BindButton names its action
    // only by number.
    SetActions(&FCore.Actions());
    CreateForm(TCore::Caption, WS_OVERLAPPEDWINDOW, TCore::ClientWidth, TCore::ClientHeight, AOwner);
    // The tab control first: the pages' controls lie above it.
    FPages = AddControl(WC_TABCONTROLW, "", WS_TABSTOP | WS_CLIPSIBLINGS, idPages);
    for (int page = 0; page < static_cast<int>(std::size(TCore::PageCaptions)); ++page) {
        // The item needs a writable pointer, hence the named local string. The tab control copies
        // the text on insertion, so the string may end with the loop pass.
        std::wstring caption = Wide(TCore::PageCaptions[page]);
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = caption.data();
        TabCtrl_InsertItem(FPages, page, &item);
    }
    FServiceGroup = AddControl(L"BUTTON", TCore::ServiceGroupCaption, BS_GROUPBOX, idServiceGroup);
    FServiceButton = AddControl(L"BUTTON", "", WS_TABSTOP | BS_PUSHBUTTON, 0);
    BindButton(FServiceButton, TCore::ActionStartStopService);
    FBusyText = AddControl(L"STATIC", "", SS_LEFT | SS_ENDELLIPSIS, idBusyText);
    FBusyProgress = AddControl(PROGRESS_CLASSW, "", PBS_MARQUEE, idBusyProgress);
    // Both busy controls stay hidden until ShowPage finds a worker running.
    ShowWindow(FBusyText, SW_HIDE);
    ShowWindow(FBusyProgress, SW_HIDE);
    FLogo = CreateLogoControl(FHandle, idLogo);
    FToolBar = AddToolBar(TCore::ReflectorsToolBar, true, idToolBar);
    FReflectors = AddReportList(FHandle, Font(), idReflectors,
                                {TCore::ReflectorColumns[0], TCore::ReflectorColumns[1],
                                 TCore::ReflectorColumns[2], TCore::ReflectorColumns[3]});
    FScrollText = CreateScrollTextControl(FHandle, idScrollText);
    FStatusMessage = AddControl(L"STATIC", "", SS_LEFT | SS_NOPREFIX, idStatusMessage);
    FStatusList = AddStatusList(FHandle, Font(), idStatusList);
    Layout();
    FCore.FormCreate();
    UpdateActions();
}

// Waits for running work to finish. Destroying a std::thread that is still joinable would
// terminate the program, and the worker still uses this object's FHandle.
TTarnwickWindowWin32::~TTarnwickWindowWin32() {
    if (FWorker.joinable())
        FWorker.join();
}

void TTarnwickWindowWin32::Layout() {
    if (!FPages)
        return;
    RECT client;
    GetClientRect(FHandle, &client);
    SetWindowPos(FPages, nullptr, 0, 0, client.right, client.bottom, SWP_NOZORDER | SWP_NOACTIVATE);
    RECT page = client;
    // With FALSE the call turns the tab control's whole rectangle into the area inside its tabs
    // and borders. The pages are placed in that area.
    TabCtrl_AdjustRect(FPages, FALSE, &page);
    const int left = page.left;
    const int top = page.top;
    const int width = page.right - page.left;
    const int height = page.bottom - page.top;
    // Negative sizes become 0 in a narrow window: at 96 DPI a page 100 wide would otherwise give
    // the busy text a width of 100 - 196 = -96.
    auto put = [](HWND AControl, int AX, int AY, int AWidth, int AHeight) {
        SetWindowPos(AControl, nullptr, AX, AY, std::max(0, AWidth), std::max(0, AHeight),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    };
    // General: the service group box across the top, 66 px high, the logo below.
    const int group = Scale(66);
    put(FServiceGroup, left + Scale(4), top + Scale(2), width - Scale(8), group);
    put(FServiceButton, left + Scale(14), top + Scale(18), Scale(150), Scale(43));
    put(FBusyText, left + Scale(176), top + Scale(20), width - Scale(196), Scale(16));
    put(FBusyProgress, left + Scale(176), top + Scale(40), width - Scale(196), Scale(14));
    // The logo takes what the group box leaves: at 96 DPI a page 400 high gives it 400 - 66 - 6 =
    // 328.
    put(FLogo, left, top + group + Scale(6), width, height - group - Scale(6));
    // Reflectors: the tool bar, 55 px high, the list below.
    const int bar = Scale(55);
    put(FToolBar, left, top, width, bar);
    put(FReflectors, left, top + bar, width, height - bar);
    // Must follow the placement of the list, because the columns are sized to its new width.
    SizeListColumns(FReflectors);
    // About: the credits fill the page.
    put(FScrollText, left, top, width, height);
    // Status: a line for the message, the list below.
    const int line = Scale(22);
    // At 96 DPI the text starts 4 down and is 16 high, which leaves 2 pixels above the list at 22.
    put(FStatusMessage, left + Scale(6), top + Scale(4), width - Scale(12), line - Scale(6));
    put(FStatusList, left, top + line, width, height - line);
}

int TTarnwickWindowWin32::ActivePage() const {
    return TabCtrl_GetCurSel(FPages);
}

void TTarnwickWindowWin32::ShowPage(int APage) {
    // Joinable means that the work has not been joined yet, which stays true for a moment after
    // the work itself has ended.
    const bool busy = FWorker.joinable();
    auto show = [](HWND AControl, bool AShow) { ShowWindow(AControl, AShow ? SW_SHOW : SW_HIDE); };
    show(FServiceGroup, APage == TfrmTarnwick::tabGeneral);
    show(FServiceButton, APage == TfrmTarnwick::tabGeneral);
    show(FLogo, APage == TfrmTarnwick::tabGeneral);
    show(FBusyText, APage == TfrmTarnwick::tabGeneral && busy);
    show(FBusyProgress, APage == TfrmTarnwick::tabGeneral && busy);
    show(FToolBar, APage == TfrmTarnwick::tabReflectors);
    show(FReflectors, APage == TfrmTarnwick::tabReflectors);
    show(FScrollText, APage == TfrmTarnwick::tabAbout);
    show(FStatusMessage, APage == TfrmTarnwick::tabStatus);
    show(FStatusList, APage == TfrmTarnwick::tabStatus);
    // The service is asked while its tab is shown, and only then.
    if (APage == TfrmTarnwick::tabStatus) {
        // Asked at once, as the timer's first tick comes an interval later. Showing the page again
        // just restarts the same timer, and stopping a timer that is not set does no harm.
        RefreshServiceStatus();
        SetTimer(FHandle, StatusTimerId, TStatusView::RefreshInterval, nullptr);
    } else {
        KillTimer(FHandle, StatusTimerId);
    }
}

void TTarnwickWindowWin32::RefreshServiceStatus() {
    CallHandlerWin32(FHandle, [this] {
        ShowStatusView(FStatusList, FStatusMessage, TStatusView::OfService(TControlChannel::DefaultPath()));
    });
}

void TTarnwickWindowWin32::SetActivePage(int APage) {
    // Setting the selection from code sends no TCN_SELCHANGE, so the page has to be switched here.
    // For the same reason PageControlReflectorsChange is not called on this path.
    TabCtrl_SetCurSel(FPages, APage);
    ShowPage(APage);
}

void TTarnwickWindowWin32::SetReflectorRows(const std::vector<TReflectorRow>& ARows) {
    std::vector<std::vector<std::string>> rows;
    for (const TReflectorRow& row : ARows)
        rows.emplace_back(row.begin(), row.end());
    SetListRows(FReflectors, rows);
}

bool TTarnwickWindowWin32::ExecuteReflectorEditor(TReflectorSettings& AReflectorSettings,
                                                  const TStringList& AOtherNames) {
    // A new editor for each call, owned by this window and destroyed on return, so no field
    // contents carry over from one edit to the next.
    TReflectorEditorWin32 editor(FHandle);
    return editor.Core().Edit(AReflectorSettings, AOtherNames);
}

// Must be called on the window thread and only while no worker is joinable, because assigning over
// a joinable std::thread terminates the program. AWork runs on the worker and must not let an
// exception escape; AThen runs later on the window thread.
void TTarnwickWindowWin32::RunInBackground(const std::string& ABusyText, std::function<void()> AWork,
                                           std::function<void()> AThen) {
    FThen = std::move(AThen);
    SetControlText(FBusyText, ABusyText);
    SendMessageW(FBusyProgress, PBM_SETMARQUEE, TRUE, 30);
    FWorker = std::thread([this, work = std::move(AWork)] {
        work();
        // Posting returns at once. A sent message would wait for its handler, which joins this
        // very thread, and neither would go on.
        PostMessageW(FHandle, WM_WORK_DONE, 0, 0);
    });
    // Comes after FWorker is set, so that ShowPage sees the busy state and shows the text and
    // progress bar.
    ShowPage(ActivePage());
    SetCursor(LoadCursorW(nullptr, IDC_WAIT));
}

LRESULT TTarnwickWindowWin32::Notify(NMHDR& AHeader) {
    if (AHeader.idFrom == idPages && AHeader.code == TCN_SELCHANGE) {
        ShowPage(ActivePage());
        CallHandlerWin32(FHandle, [this] { FCore.PageControlReflectorsChange(); });
    } else if (AHeader.idFrom == idReflectors && AHeader.code == NM_DBLCLK) {
        CallHandlerWin32(FHandle, [this] { FCore.ListViewReflectorsDblClick(); });
    } else if (AHeader.idFrom == idReflectors && AHeader.code == LVN_ITEMCHANGED) {
        // A change of selection can change which actions apply, so their states are worked out
        // again.
        UpdateActions();
    }
    return TFormWin32::Notify(AHeader);
}

LRESULT TTarnwickWindowWin32::WndProc(UINT AMessage, WPARAM AWParam, LPARAM ALParam) {
    switch (AMessage) {
    case WM_ACTIVATE:
        if (LOWORD(AWParam) != WA_INACTIVE)
            CallHandlerWin32(FHandle, [this] { FCore.FormActivate(); });
        break;
    case WM_SETCURSOR:
        if (FWorker.joinable()) {
            SetCursor(LoadCursorW(nullptr, IDC_WAIT));
            // TRUE ends the handling here; otherwise the default procedure would put the normal
            // cursor back.
            return TRUE;
        }
        break;
    case WM_CLOSE: {
        // No close while a service command runs, nor over an unsaved change the user keeps.
        if (FWorker.joinable())
            return 0;
        // Starts as false, so the window stays open if the handler ends without giving an answer.
        bool canClose = false;
        CallHandlerWin32(FHandle, [&] { canClose = FCore.CanClose(); });
        if (!canClose)
            return 0;
        break;
    }
    case WM_WORK_DONE: {
        // The join comes before ShowPage, which would otherwise still see a joinable worker and
        // leave the busy controls visible. It is short, since posting this message is the worker's
        // last step.
        if (FWorker.joinable())
            FWorker.join();
        ShowPage(ActivePage());
        // Moved out and cleared before it runs, so the follow-up may call RunInBackground again
        // and set a new FThen without replacing the function being executed.
        const std::function<void()> then = std::move(FThen);
        FThen = nullptr;
        if (then)
            CallHandlerWin32(FHandle, then);
        return 0;
    }
    default:
        break;
    }
    return TFormWin32::WndProc(AMessage, AWParam, ALParam);
}

void TTarnwickWindowWin32::Closed() {
    // Only the window without an owner ends the message loop. One shown over another window must
    // leave the program running.
    if (FMainWindow)
        PostQuitMessage(0);
}

} // namespace win32ui
