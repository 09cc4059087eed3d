#pragma once
// Two painted controls of the Win32 front end: the logo (imgLogo, Image1) and
// the About tab's scrolling credits panel (ScrollText).

#include <windows.h>

namespace win32ui {

// The product logo, centred and scaled to fit with its proportions kept.
HWND CreateLogoControl(HWND AParent, int AId);
// The credits of TCredits, scrolling while the control is visible.
HWND CreateScrollTextControl(HWND AParent, int AId);

} // namespace win32ui
