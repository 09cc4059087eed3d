#pragma once
// Status views in Win32: the rows of a TStatusView in a report list, or its
// message instead; and the desktop host's status window, which asks again
// every second while it is shown.

#include "config-ui/ReflectorStatusU.h"
#include "config-ui/win32/FormWin32.h"

#include <functional>

namespace win32ui {

// A report list with the status columns.
HWND AddStatusList(HWND AParent, HFONT AFont, int AId);
// Shows AView: its rows in AList, or its message in AMessage instead. The
// selected row stays selected while there is one.
void ShowStatusView(HWND AList, HWND AMessage, const TStatusView& AView);

class TStatusWindowWin32 : public TFormWin32 {
public:
    // Control ids (also used by the window tests).
    enum { idMessage = 101, idList, idClose };
    using TSource = std::function<TStatusView()>;

    TStatusWindowWin32(HWND AOwner, TSource ASource);
    // Shows the window (or brings it to the front) and refreshes it now and
    // every second until it is closed, which only hides it.
    void Open();
    void Refresh();
    HWND List() const { return FList; }
    HWND MessageControl() const { return FMessage; }

protected:
    void Layout() override;
    void Timer(UINT_PTR AId) override;
    void Command(int AId, int ACode, HWND AControl) override;
    bool CloseQuery() override;

private:
    static constexpr UINT_PTR RefreshTimerId = 1;
    void Hide();
    TSource FSource;
    HWND FMessage = nullptr;
    HWND FList = nullptr;
    HWND FClose = nullptr;
};

} // namespace win32ui
