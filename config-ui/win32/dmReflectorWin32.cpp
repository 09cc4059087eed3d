/*
 * Holds the graphics resources that the program's windows share, and starts and runs the desktop
 * program. TdmReflector creates image lists, icons, the logo and the message font on first request
 * and keeps them until its destructor frees them. InitializeApplication prepares the common
 * controls, the queue window and this shared object, and must run before the first form is made.
 * RunDesktopProgram does so, then creates the main window and handles messages until it closes.
 * Calls queued by worker threads reach the main thread through a hidden window, so they also run
 * inside modal loops.
 */
#include "config-ui/win32/dmReflectorWin32.h"
#include "config-ui/dmReflectorU.h"
#include "config-ui/win32/FormWin32.h"
#include "platform/MainThread.h"

#include <algorithm>
#include <cstdint>

#include <objidl.h>
#include <shlwapi.h>
#include <gdiplus.h>

namespace win32ui {

namespace {

// The DPI of the screen as a whole, with 96 as the fallback when the device reports nothing
// usable.
UINT SystemDpi() {
    const HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

int CALLBACK AddFontName(const LOGFONTW* AFont, const TEXTMETRICW*, DWORD, LPARAM AList) {
    reinterpret_cast<TStringList*>(AList)->push_back(Narrow(AFont->lfFaceName));
    // A nonzero result continues the enumeration; 0 would stop it after the first font.
    return 1;
}

// The installed screen fonts, for IsFontInstalled.
TStringList InstalledFonts() {
    TStringList names;
    LOGFONTW font{};
    // DEFAULT_CHARSET with an empty face name asks for every font in every character set. A font
    // that has several sets is reported several times, so names can repeat in the list.
    font.lfCharSet = DEFAULT_CHARSET;
    const HDC screen = GetDC(nullptr);
    EnumFontFamiliesExW(screen, &font, AddFontName, reinterpret_cast<LPARAM>(&names), 0);
    ReleaseDC(nullptr, screen);
    return names;
}

LOGFONTW SystemMessageFont() {
    NONCLIENTMETRICSW metrics{};
    // Windows reads the structure's size from this field, and the call fails if it is not set.
    metrics.cbSize = sizeof(metrics);
    SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0);
    return metrics.lfMessageFont;
}

// The message-only window that runs the queue of calls to the main thread
// whenever a worker thread queues one, in whatever message loop is running.
constexpr UINT WM_SYNCHRONIZE = WM_APP + 1;
// Set once by CreateQueueWindow; its being set is also what makes a second call return early.
HWND GQueueWindow = nullptr;

LRESULT CALLBACK QueueWindowProc(HWND AWindow, UINT AMessage, WPARAM AWParam, LPARAM ALParam) {
    if (AMessage == WM_SYNCHRONIZE) {
        platform::CheckSynchronize(0);
        return 0;
    }
    return DefWindowProcW(AWindow, AMessage, AWParam, ALParam);
}

void CreateQueueWindow() {
    if (GQueueWindow)
        return;
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = QueueWindowProc;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"TarnwickQueue";
    RegisterClassExW(&windowClass);
    // A child of HWND_MESSAGE is never visible and gets no broadcasts; it exists only to receive
    // posted messages.
    GQueueWindow = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                                   GetModuleHandleW(nullptr), nullptr);
    // Windows delivers a window's messages on the thread that created it, so the thread recorded
    // as the main one must be this same thread.
    platform::SetMainThread();
    // PostMessageW may be called from any thread and does not wait, so a worker that queues a call
    // is not held up here.
    platform::SetSynchronizeWakeup([] { PostMessageW(GQueueWindow, WM_SYNCHRONIZE, 0, 0); });
}

} // namespace

UINT WindowDpi(HWND AWindow) {
    // GetDpiForWindow exists from Windows 10 on; earlier systems have one DPI.
    using TGetDpiForWindow = UINT(WINAPI*)(HWND);
    // Looked up by name so that the program still loads where the function does not exist. The
    // static keeps the result, null included, and the lookup happens once.
    static const auto getDpiForWindow = reinterpret_cast<TGetDpiForWindow>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
    if (getDpiForWindow && AWindow) {
        const UINT dpi = getDpiForWindow(AWindow);
        // The function returns 0 for an invalid window, and the system value is used then.
        if (dpi > 0)
            return dpi;
    }
    return SystemDpi();
}

TdmReflector& TdmReflector::Instance() {
    static TdmReflector instance;
    return instance;
}

TdmReflector::TdmReflector() {
    Gdiplus::GdiplusStartupInput input;
    Gdiplus::GdiplusStartup(&FGdiplusToken, &input, nullptr);
    // Set before UIFontName is asked, so that its choice can take the installed fonts into
    // account.
    SetInstalledFontsProvider(InstalledFonts);
    FFontName = UIFontName();
}

TdmReflector::~TdmReflector() {
    if (FImages)
        ImageList_Destroy(FImages);
    if (FDisabledImages)
        ImageList_Destroy(FDisabledImages);
    for (HICON icon : FIcons)
        if (icon)
            DestroyIcon(icon);
    if (FMessageFont)
        DeleteObject(FMessageFont);
    // The bitmap is deleted through its real type so that its destructor runs. GDI+ must still be
    // running at this point.
    delete static_cast<Gdiplus::Bitmap*>(FLogo);
    // GDI+ itself ends with the process: shutting it down from a static
    // destructor may run after the library has been unloaded.
}

HIMAGELIST TdmReflector::ImageListCommon(UINT ADpi) {
    // One list for the program, at the DPI of the first window that asks.
    if (FImages)
        return FImages;
    FImagesDpi = ADpi;
    // Scales from 96 DPI: an image size of 32 would become 48 at 144 DPI.
    const int size = MulDiv(CommonImageSize, static_cast<int>(ADpi), 96);
    FImages = ImageList_Create(size, size, ILC_COLOR32, CommonImageCount, 0);
    for (int i = 0; i < CommonImageCount; ++i) {
        const auto icon = static_cast<HICON>(
            LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_IMAGE_FIRST + i), IMAGE_ICON, size, size, 0));
        // The list keeps its own copy of the picture, so the icon is destroyed right away.
        ImageList_AddIcon(FImages, icon);
        if (icon)
            DestroyIcon(icon);
    }
    return FImages;
}

HIMAGELIST TdmReflector::DisabledImageListCommon(UINT ADpi) {
    if (FDisabledImages)
        return FDisabledImages;
    // Creates the normal list first if need be. The size is then read from that list, so both have
    // equal images even if ADpi differs from the first request.
    const HIMAGELIST images = ImageListCommon(ADpi);
    int width = 0;
    int height = 0;
    ImageList_GetIconSize(images, &width, &height);
    FDisabledImages = ImageList_Create(width, height, ILC_COLOR32, CommonImageCount, 0);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = width;
    // A negative height makes the rows run from top to bottom.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const HDC screen = GetDC(nullptr);
    const HDC dc = CreateCompatibleDC(screen);
    for (int i = 0; i < CommonImageCount; ++i) {
        void* bits = nullptr;
        const HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!bitmap || !bits)
            continue;
        const HGDIOBJ old = SelectObject(dc, bitmap);
        ImageList_Draw(images, i, dc, 0, 0, ILD_TRANSPARENT);
        // The bitmap has to leave the device context before ImageList_Add, which cannot use one
        // that is still selected.
        SelectObject(dc, old);
        // GDI may hold drawing calls back in a batch; the pixels must not be read before they are
        // carried out.
        GdiFlush();
        // Grey, lightened and half transparent (premultiplied: every channel scaled with alpha).
        auto* pixel = static_cast<std::uint8_t*>(bits);
        for (int p = 0; p < width * height; ++p, pixel += 4) {
            // The bytes lie in the order blue, green, red, alpha. Opaque red (0, 0, 255, 255)
            // gives grey 76, lightened to 76 + 179 / 3 = 135, then scaled to 60 with alpha 114.
            const int grey = (pixel[0] * 11 + pixel[1] * 59 + pixel[2] * 30) / 100;
            const int alpha = pixel[3] * 45 / 100;
            // With premultiplied alpha no channel may exceed the alpha value, hence the upper
            // limit. Fully transparent pixels stay 0.
            const int lighter = std::min(pixel[3] == 0 ? 0 : grey + (pixel[3] - grey) / 3, static_cast<int>(pixel[3]));
            const auto scaled = static_cast<std::uint8_t>(lighter * 45 / 100);
            pixel[0] = pixel[1] = pixel[2] = scaled;
            pixel[3] = static_cast<std::uint8_t>(alpha);
        }
        ImageList_Add(FDisabledImages, bitmap, nullptr);
        DeleteObject(bitmap);
    }
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return FDisabledImages;
}

// The icon belongs to this object, so callers must not destroy it. One size is cached for each
// index: a request at another DPI destroys the earlier icon, and its old handle must not be used
// after that. An index out of range gives null.
HICON TdmReflector::ImageIcon(int AIndex, UINT ADpi) {
    if (AIndex < 0 || AIndex >= CommonImageCount)
        return nullptr;
    const auto index = static_cast<std::size_t>(AIndex);
    if (FIcons[index] && FIconsDpi[index] == ADpi)
        return FIcons[index];
    if (FIcons[index])
        DestroyIcon(FIcons[index]);
    const int size = MulDiv(CommonImageSize, static_cast<int>(ADpi), 96);
    FIcons[index] = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDI_IMAGE_FIRST + AIndex), IMAGE_ICON, size, size, 0));
    FIconsDpi[index] = ADpi;
    return FIcons[index];
}

void TdmReflector::PaintLogo(HDC ADC, const RECT& ARect) {
    // Decoded at the first paint and kept. If any step fails, FLogo stays null, nothing is drawn
    // and the next paint tries again.
    if (!FLogo) {
        const HMODULE module = GetModuleHandleW(nullptr);
        const HRSRC resource = FindResourceW(module, MAKEINTRESOURCEW(IDR_LOGO), MAKEINTRESOURCEW(10)); // RT_RCDATA
        if (!resource)
            return;
        const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(module, resource)));
        IStream* stream = SHCreateMemStream(data, SizeofResource(module, resource));
        if (!stream)
            return;
        auto* picture = Gdiplus::Bitmap::FromStream(stream);
        if (picture && picture->GetLastStatus() == Gdiplus::Ok) {
            // A copy in memory of its own, so that the stream can go.
            auto* copy = new Gdiplus::Bitmap(static_cast<INT>(picture->GetWidth()),
                                             static_cast<INT>(picture->GetHeight()), PixelFormat32bppPARGB);
            Gdiplus::Graphics graphics(copy);
            graphics.DrawImage(picture, 0, 0, static_cast<INT>(picture->GetWidth()),
                               static_cast<INT>(picture->GetHeight()));
            FLogo = copy;
        }
        delete picture;
        stream->Release();
        if (!FLogo)
            return;
    }
    auto* logo = static_cast<Gdiplus::Bitmap*>(FLogo);
    const int width = ARect.right - ARect.left;
    const int height = ARect.bottom - ARect.top;
    if (width <= 0 || height <= 0)
        return;
    // The smaller ratio makes the whole logo fit without distortion. A 400 x 200 logo in a 300 x
    // 300 area has ratios 0.75 and 1.5, so it is drawn 300 x 150 and starts 75 below the top.
    const double scale = std::min(static_cast<double>(width) / logo->GetWidth(),
                                  static_cast<double>(height) / logo->GetHeight());
    const int drawWidth = static_cast<int>(logo->GetWidth() * scale);
    const int drawHeight = static_cast<int>(logo->GetHeight() * scale);
    Gdiplus::Graphics graphics(ADC);
    graphics.SetInterpolationMode(Gdiplus::InterpolationModeHighQualityBicubic);
    graphics.SetPixelOffsetMode(Gdiplus::PixelOffsetModeHighQuality);
    graphics.DrawImage(logo, ARect.left + (width - drawWidth) / 2, ARect.top + (height - drawHeight) / 2, drawWidth,
                       drawHeight);
}

// Returns a new font on each call, which the caller has to delete, unlike MessageFont.
HFONT TdmReflector::CreateDefaultFont(UINT ADpi) const {
    LOGFONTW font = SystemMessageFont();
    // The system font's height refers to the system DPI and is converted from there: -12 at 96 DPI
    // becomes -18 at 144. The sign is kept, as negative heights measure the characters without
    // internal leading.
    font.lfHeight = MulDiv(font.lfHeight, static_cast<int>(ADpi), static_cast<int>(SystemDpi()));
    if (!FFontName.empty())
        lstrcpynW(font.lfFaceName, Wide(FFontName).c_str(), LF_FACESIZE);
    return CreateFontIndirectW(&font);
}

// Created once at the system DPI and kept; the destructor deletes it, so callers must not.
HFONT TdmReflector::MessageFont() {
    if (!FMessageFont) {
        LOGFONTW font = SystemMessageFont();
        if (!FFontName.empty())
            lstrcpynW(font.lfFaceName, Wide(FFontName).c_str(), LF_FACESIZE);
        FMessageFont = CreateFontIndirectW(&font);
    }
    return FMessageFont;
}

// Must run on the thread that will handle the messages, because the queue window created here
// binds queued calls to it.
void InitializeApplication(const std::string& ATitle) {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_WIN95_CLASSES | ICC_INTERNET_CLASSES | ICC_TAB_CLASSES | ICC_BAR_CLASSES |
                     ICC_LISTVIEW_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&controls);
    SetApplicationTitle(ATitle);
    CreateQueueWindow();
    // Called only to construct the shared object now, so that GDI+ and the font choice are ready
    // before the first form.
    TdmReflector::Instance();
}

int RunDesktopProgram(const std::string& ATitle,
                      const std::function<std::unique_ptr<TFormWin32>()>& ACreateMainWindow) {
    InitializeApplication(ATitle);
    std::unique_ptr<TFormWin32> mainWindow;
    CallHandlerWin32(nullptr, [&] { mainWindow = ACreateMainWindow(); });
    // The pointer is still empty when the creation did not complete; the program then ends with
    // exit code 1.
    if (!mainWindow)
        return 1;
    ShowWindow(mainWindow->Handle(), SW_SHOWNORMAL);
    UpdateWindow(mainWindow->Handle());
    // Ends when the window's handle is gone or ProcessMessage reports that there is nothing more
    // to handle.
    while (mainWindow->Handle() && ProcessMessage()) {
    }
    // Destroyed here, before the shared graphics object, whose static destructor runs only at
    // program exit.
    mainWindow.reset();
    return 0;
}

} // namespace win32ui
