/*
 * Shows a TStatusView in a report list with a message control, and runs a window that keeps such a
 * view current. ShowStatusView does the drawing and keeps no state, so any window with a list and
 * a message control can use it. TStatusWindowWin32 gets a new view from FSource on each refresh,
 * first from Open and then from its timer. Closing stops the timer and hides the window, so Open
 * can show the same one again.
 */
#include "config-ui/win32/StatusViewWin32.h"

#include <iterator>

namespace win32ui {

HWND AddStatusList(HWND AParent, HFONT AFont, int AId) {
    return AddReportList(AParent, AFont, AId,
                         std::vector<std::string>(std::begin(TStatusView::Columns), std::end(TStatusView::Columns)));
}

void ShowStatusView(HWND AList, HWND AMessage, const TStatusView& AView) {
    // The selection is remembered as a row number before the rows are replaced, or -1 when no row
    // is selected.
    const int selected = ListView_GetNextItem(AList, -1, LVNI_SELECTED);
    SetListRows(AList, AView.Rows);
    // Each column as wide as its widest cell or its head: the table is read
    // across, and a number cut short misleads.
    for (int column = 0; column < static_cast<int>(std::size(TStatusView::Columns)); ++column) {
        const std::wstring head = Wide(TStatusView::Columns[column]);
        // The 16 pixels leave room for the padding of the head: a head text 50 pixels wide gives a
        // column of at least 66.
        const int headWidth = ListView_GetStringWidth(AList, head.c_str()) + 16;
        ListView_SetColumnWidth(AList, column, LVSCW_AUTOSIZE);
        if (ListView_GetColumnWidth(AList, column) < headWidth)
            ListView_SetColumnWidth(AList, column, headWidth);
    }
    // The new view may have fewer rows: a remembered row 3 is dropped when only rows 0 to 2 are
    // left.
    if (selected >= 0 && selected < static_cast<int>(AView.Rows.size()))
        ListView_SetItemState(AList, selected, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    // This runs on every refresh, so an unchanged message is not written again and the control
    // does not repaint for nothing.
    if (ControlText(AMessage) != AView.Message)
        SetControlText(AMessage, AView.Message);
}

TStatusWindowWin32::TStatusWindowWin32(HWND AOwner, TSource ASource) : FSource(std::move(ASource)) {
    CreateForm(TStatusView::Caption, WS_OVERLAPPEDWINDOW, 760, 260, AOwner);
    FMessage = AddControl(L"STATIC", "", SS_LEFT | SS_NOPREFIX, idMessage);
    FList = AddStatusList(FHandle, Font(), idList);
    FClose = AddControl(L"BUTTON", "&Close", WS_TABSTOP | BS_PUSHBUTTON, idClose);
    Layout();
}

void TStatusWindowWin32::Open() {
    Refresh();
    // The first tick comes only after a full interval, hence the refresh above. Setting a timer
    // with the same id replaces the old one, so a second Open does not double the rate.
    SetTimer(FHandle, RefreshTimerId, TStatusView::RefreshInterval, nullptr);
    ShowWindow(FHandle, SW_SHOW);
    SetForegroundWindow(FHandle);
    SetFocus(FList);
}

void TStatusWindowWin32::Refresh() {
    CallHandlerWin32(FHandle, [this] { ShowStatusView(FList, FMessage, FSource()); });
}

void TStatusWindowWin32::Hide() {
    KillTimer(FHandle, RefreshTimerId);
    ShowWindow(FHandle, SW_HIDE);
}

void TStatusWindowWin32::Layout() {
    // Sizing can ask for a layout while the form is still being created. The Close button is made
    // last, so once it exists the others do too.
    if (!FClose)
        return;
    const int width = ClientWidth96(), height = ClientHeight96();
    Place(FMessage, 8, 8, width - 16, 18);
    // The list starts at 30 and leaves 44 below it for the button: a height of 260 gives a list of
    // 186.
    Place(FList, 8, 30, width - 16, std::max(0, height - 30 - 44));
    Place(FClose, width - 8 - 75, height - 8 - 25, 75, 25);
}

void TStatusWindowWin32::Timer(UINT_PTR AId) {
    if (AId == RefreshTimerId)
        Refresh();
}

void TStatusWindowWin32::Command(int AId, int ACode, HWND AControl) {
    // IDCANCEL is what the Escape key sends under dialog keyboard handling, so it is accepted with
    // any notification code.
    if ((AId == idClose && ACode == BN_CLICKED) || AId == IDCANCEL)
        Hide();
    else
        TFormWin32::Command(AId, ACode, AControl);
}

bool TStatusWindowWin32::CloseQuery() {
    Hide();
    // False refuses the real close, so the window and its controls survive for the next Open.
    return false;
}

} // namespace win32ui
