#pragma once
// The data module of the Win32 front end (TdmReflector): the shared image list
// ImageListCommon (32-bit colour with alpha, from the program's icon resources),
// the logo picture, the application's default and message fonts, and the
// start-up both desktop programs share.

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <memory>
#include <string>

// Resource ids, shared with the resource scripts.
#include "config-ui/win32/ResourceIds.h"

namespace win32ui {

class TFormWin32;

class TdmReflector {
public:
    // The one data module of the program (created by RunDesktopProgram).
    static TdmReflector& Instance();

    // ImageListCommon at ADpi: the eight images of the shared list, 24 x 24 at 96 DPI.
    HIMAGELIST ImageListCommon(UINT ADpi);
    // The same images greyed and faded, for disabled tool bar buttons (the
    // platform's own rendering of a disabled 32-bit image is a dark blot).
    HIMAGELIST DisabledImageListCommon(UINT ADpi);
    // One image of the list as an icon, for push buttons.
    HICON ImageIcon(int AIndex, UINT ADpi);
    // Paints the logo centred in ARect, scaled to fit with its proportions kept.
    void PaintLogo(HDC ADC, const RECT& ARect);
    // The application's default font at ADpi (the caller owns the font).
    HFONT CreateDefaultFont(UINT ADpi) const;
    // The screen's message font (used by the message boxes) at the system DPI.
    HFONT MessageFont();
    // The name chosen for both fonts; empty: the platform's defaults stay.
    const std::string& FontName() const { return FFontName; }

    ~TdmReflector();

private:
    TdmReflector();

    std::string FFontName;
    UINT FImagesDpi = 0;
    HIMAGELIST FImages = nullptr;
    HIMAGELIST FDisabledImages = nullptr;
    HICON FIcons[8] = {};
    UINT FIconsDpi[8] = {};
    void* FLogo = nullptr; // Gdiplus::Bitmap
    HFONT FMessageFont = nullptr;
    ULONG_PTR FGdiplusToken = 0;
};

// The window's DPI (the system's on Windows before 8.1).
UINT WindowDpi(HWND AWindow);

// Start-up of both desktop programs: the application object (common controls,
// pictures, the queue of calls to the main thread), the UI font choice, the
// application title (ATitle), the main window (ACreateMainWindow: created,
// shown; the data module exists before it is first shown) and the message loop
// until the main window closes. Returns the program's exit code.
int RunDesktopProgram(const std::string& ATitle,
                      const std::function<std::unique_ptr<TFormWin32>()>& ACreateMainWindow);

// Prepares the application object without a message loop (the window tests).
void InitializeApplication(const std::string& ATitle);

} // namespace win32ui
