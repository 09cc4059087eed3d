/*
 * Implements two child windows that paint themselves: a logo and a panel of scrolling credits.
 * Both are made by CreatePainted and draw through PaintBuffered, so a picture reaches the screen
 * in one copy. The logo window keeps no data of its own, while each credits window owns a
 * TScrollText, held in its user data from WM_CREATE to WM_NCDESTROY. The credits are parsed once
 * into lines; a timer then moves the offset and asks for a repaint. Painting also records the
 * content height and the place of each link, which the next timer tick and the mouse handling read
 * back.
 */
#include "config-ui/win32/PicturesWin32.h"
#include "config-ui/frmTarnwickU.h"
#include "config-ui/win32/FormWin32.h"
#include "config-ui/win32/dmReflectorWin32.h"

#include <shellapi.h>

#include <memory>
#include <string>
#include <vector>

namespace win32ui {

namespace {

// Double-buffered painting: APaint draws into a memory picture of the client area.
template <class P> void PaintBuffered(HWND AWindow, P APaint) {
    PAINTSTRUCT paint;
    const HDC target = BeginPaint(AWindow, &paint);
    RECT client;
    GetClientRect(AWindow, &client);
    const HDC buffer = CreateCompatibleDC(target);
    // A client area can be empty, so each side is raised to at least one pixel to get a usable
    // bitmap.
    const HBITMAP bitmap = CreateCompatibleBitmap(target, std::max(1L, client.right), std::max(1L, client.bottom));
    const HGDIOBJ old = SelectObject(buffer, bitmap);
    FillRect(buffer, &client, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
    APaint(buffer, client);
    BitBlt(target, 0, 0, client.right, client.bottom, buffer, 0, 0, SRCCOPY);
    // The bitmap has to leave the DC before it is deleted, because GDI does not delete a bitmap
    // that is still selected.
    SelectObject(buffer, old);
    DeleteObject(bitmap);
    DeleteDC(buffer);
    EndPaint(AWindow, &paint);
}

LRESULT CALLBACK LogoProc(HWND AWindow, UINT AMessage, WPARAM AWParam, LPARAM ALParam) {
    switch (AMessage) {
    case WM_PAINT:
        PaintBuffered(AWindow, [](HDC ADC, const RECT& AClient) {
            RECT area = AClient;
            InflateRect(&area, -4, -4);
            TdmReflector::Instance().PaintLogo(ADC, area);
        });
        return 0;
    // Claims the erase as done. PaintBuffered fills the whole area anyway, and a separate erase
    // would flicker.
    case WM_ERASEBKGND:
        return 1;
    case WM_SIZE:
        // The logo is fitted to the whole area, so a new size makes all of it stale and not just
        // the newly exposed strip.
        InvalidateRect(AWindow, nullptr, FALSE);
        return 0;
    default:
        return DefWindowProcW(AWindow, AMessage, AWParam, ALParam);
    }
}

// One line of the credits: text, bold or not, and the link it opens (if any).
struct TCreditLine {
    std::wstring Text;
    bool Bold = false;
    std::wstring Link;
    RECT Rect{}; // where it was last painted, for clicks
};

// An unknown name yields an empty string, so that entity adds nothing to the line's text.
std::wstring Entity(const std::wstring& AName) {
    if (AName == L"copy")
        return L"\u00a9";
    if (AName == L"amp")
        return L"&";
    if (AName == L"lt")
        return L"<";
    if (AName == L"gt")
        return L">";
    if (AName == L"quot")
        return L"\"";
    return L"";
}

// The small HTML subset of the credits, as lines: paragraphs and line breaks
// end lines, list items start with a bullet, bold and one link per line.
std::vector<TCreditLine> ParseCredits(const std::wstring& AHtml) {
    // Example: "<p><b>A</b> &amp; B<br><br>C</p>" gives three lines: "A & B" in bold, an empty
    // one, and "C". The opening p adds no line because no text has been read yet, while the second
    // br keeps its empty line.
    std::vector<TCreditLine> lines;
    TCreditLine line;
    bool bold = false;
    bool hasText = false;
    // Starts a fresh line in either case, so a link or bullet without text after it does not leak
    // into the next line.
    auto endLine = [&](bool AKeepEmpty) {
        if (hasText || AKeepEmpty)
            lines.push_back(line);
        line = TCreditLine();
        hasText = false;
    };
    std::size_t i = 0;
    while (i < AHtml.size()) {
        const wchar_t c = AHtml[i];
        if (c == L'<') {
            const std::size_t close = AHtml.find(L'>', i);
            const std::wstring tag = AHtml.substr(i + 1, close - i - 1);
            // A tag without its closing bracket takes the rest of the text and ends the loop.
            i = close == std::wstring::npos ? AHtml.size() : close + 1;
            if (tag == L"br")
                endLine(true);
            else if (tag == L"p" || tag == L"/p" || tag == L"/li" || tag == L"ul" || tag == L"/ul")
                endLine(false);
            else if (tag == L"li") {
                endLine(false);
                // The bullet does not set hasText, so an item without text is dropped, and the
                // first real character still decides whether the line is bold.
                line.Text = L"\u2022 ";
            } else if (tag == L"b")
                bold = true;
            else if (tag == L"/b")
                bold = false;
            else if (tag.rfind(L"a href=\"", 0) == 0)
                line.Link = tag.substr(8, tag.find(L'"', 8) - 8);
            continue;
        }
        std::wstring text(1, c);
        ++i;
        if (c == L'&') {
            const std::size_t semicolon = AHtml.find(L';', i);
            text = Entity(AHtml.substr(i, semicolon - i));
            i = semicolon == std::wstring::npos ? AHtml.size() : semicolon + 1;
        }
        // Bold is fixed by the first character of a line; a change of weight further along affects
        // only the lines that follow.
        if (!hasText)
            line.Bold = bold;
        hasText = true;
        line.Text += text;
    }
    // Keeps a last line that no tag has ended.
    endLine(false);
    return lines;
}

// The state of one credits window. Paint needs the fonts and Dpi set by MakeFonts, and it fills
// ContentHeight and the line rectangles for the other users.
struct TScrollText {
    TCredits Credits;
    std::vector<TCreditLine> Lines = ParseCredits(Wide(TCredits::BodyHtml()));
    HFONT Font = nullptr;
    HFONT BoldFont = nullptr;
    HFONT LinkFont = nullptr;
    HFONT TitleFont = nullptr;
    // Zero matches no real DPI, so the first MakeFonts call creates the fonts.
    UINT Dpi = 0;
    int ContentHeight = 0;

    void MakeFonts(HWND AWindow) {
        const UINT dpi = WindowDpi(AWindow);
        if (dpi == Dpi)
            return;
        // The old fonts go first, since their handles are about to be overwritten.
        Release();
        Dpi = dpi;
        auto make = [dpi](int AHeight, int AWeight, bool AUnderline) {
            // A negative height asks for the character height rather than the cell height. A 12
            // pixel font at 144 DPI is requested as -18.
            return CreateFontW(-MulDiv(AHeight, static_cast<int>(dpi), 96), 0, 0, 0, AWeight, FALSE, AUnderline,
                               FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY,
                               DEFAULT_PITCH, Wide(TCredits::FontName).c_str());
        };
        Font = make(TCredits::FontPixelSize, FW_NORMAL, false);
        BoldFont = make(TCredits::FontPixelSize, FW_BOLD, false);
        LinkFont = make(TCredits::FontPixelSize, FW_NORMAL, true);
        // Point size 26 in pixels at 96 DPI.
        TitleFont = make(MulDiv(TCredits::TitlePointSize, 96, 72), FW_BOLD, false);
    }
    void Release() {
        for (HFONT* font : {&Font, &BoldFont, &LinkFont, &TitleFont})
            if (*font) {
                DeleteObject(*font);
                *font = nullptr;
            }
    }
    ~TScrollText() { Release(); }

    // Paints (or with APaint false only measures) the text with its top at Offset.
    void Paint(HDC ADC, const RECT& AClient, bool APaint) {
        // Lays the blocks out downwards from Credits.Offset, with y as the running top edge.
        // Margins and shadow scale with the DPI for which the fonts were made.
        const int scale = static_cast<int>(Dpi);
        const int margin = MulDiv(8, scale, 96);
        const int shadow = MulDiv(TCredits::ShadowOffset, scale, 96);
        int y = Credits.Offset;
        SetBkMode(ADC, TRANSPARENT);
        auto block = [&](const std::wstring& AText, HFONT AFont, COLORREF AColour, bool AShadow, RECT* AWhere) {
            const HGDIOBJ old = SelectObject(ADC, AFont);
            RECT rect{AClient.left + margin, y, AClient.right - margin, y};
            DrawTextW(ADC, AText.c_str(), -1, &rect, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX | DT_CALCRECT);
            const int height = rect.bottom - rect.top;
            // DT_CALCRECT may change the width of the rectangle as well, so the full width is
            // restored for centring. The click area of a link therefore spans the panel between
            // its margins, not just the words.
            rect = {AClient.left + margin, y, AClient.right - margin, y + height};
            // Blocks outside the view are not drawn, but they still advance y and update their
            // rectangle. Otherwise the content height would be too small and links would stay
            // clickable where they used to be.
            if (APaint && rect.bottom >= 0 && rect.top <= AClient.bottom) {
                if (AShadow) {
                    // The shadow is drawn first so that the text lies over it.
                    RECT shadowed = rect;
                    OffsetRect(&shadowed, shadow, shadow);
                    SetTextColor(ADC, RGB(0xc0, 0xc0, 0xc0));
                    DrawTextW(ADC, AText.c_str(), -1, &shadowed, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
                }
                SetTextColor(ADC, AColour);
                DrawTextW(ADC, AText.c_str(), -1, &rect, DT_CENTER | DT_WORDBREAK | DT_NOPREFIX);
            }
            if (AWhere)
                *AWhere = rect;
            y += std::max(height, 1);
            SelectObject(ADC, old);
        };
        block(Wide(TCredits::Title), TitleFont, RGB(0x20, 0x20, 0x20), true, nullptr);
        for (TCreditLine& line : Lines) {
            if (line.Text.empty()) {
                // A space is measured in place of the empty text, which gives the blank line the
                // height of one normal line.
                block(L" ", Font, RGB(0, 0, 0), false, nullptr);
                continue;
            }
            // A link takes precedence over bold.
            const HFONT font = !line.Link.empty() ? LinkFont : line.Bold ? BoldFont : Font;
            block(line.Text, font, line.Link.empty() ? RGB(0x20, 0x20, 0x20) : RGB(0x00, 0x5a, 0xb5), false,
                  &line.Rect);
        }
        // Subtracting the start offset leaves the pure height of the text, whatever the scroll
        // position.
        ContentHeight = y - Credits.Offset;
    }

    // Expects client coordinates and tests the rectangles of the last paint. Before the first
    // paint they are empty, so nothing is hit.
    const TCreditLine* LinkAt(POINT APoint) const {
        for (const TCreditLine& line : Lines)
            if (!line.Link.empty() && PtInRect(&line.Rect, APoint))
                return &line;
        return nullptr;
    }
};

constexpr UINT_PTR ScrollTimerId = 1;

LRESULT CALLBACK ScrollTextProc(HWND AWindow, UINT AMessage, WPARAM AWParam, LPARAM ALParam) {
    // Null until WM_CREATE has run and again after WM_NCDESTROY, which is why the other cases
    // check it.
    auto* scroll = reinterpret_cast<TScrollText*>(GetWindowLongPtrW(AWindow, GWLP_USERDATA));
    switch (AMessage) {
    case WM_CREATE:
        SetWindowLongPtrW(AWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(new TScrollText));
        return 0;
    case WM_NCDESTROY:
        // WM_NCDESTROY is the last message a window gets, so no later one can need the object.
        delete scroll;
        SetWindowLongPtrW(AWindow, GWLP_USERDATA, 0);
        break;
    case WM_SHOWWINDOW:
        if (!scroll)
            break;
        if (AWParam) {
            // Each time the tab is opened the credits start again from the
            // bottom edge; they move only while they can be seen.
            RECT client;
            GetClientRect(AWindow, &client);
            scroll->Credits.Reset(client.bottom);
            SetTimer(AWindow, ScrollTimerId, TCredits::ScrollInterval, nullptr);
        } else {
            KillTimer(AWindow, ScrollTimerId);
        }
        break;
    case WM_TIMER:
        if (scroll && AWParam == ScrollTimerId) {
            RECT client;
            GetClientRect(AWindow, &client);
            // The height comes from the last paint and is 0 until there has been one.
            scroll->Credits.Tick(client.bottom, scroll->ContentHeight);
            InvalidateRect(AWindow, nullptr, FALSE);
        }
        return 0;
    case WM_PAINT:
        if (!scroll)
            break;
        // Checked at each paint, so a changed DPI is picked up here; with the same DPI the call
        // returns at once.
        scroll->MakeFonts(AWindow);
        PaintBuffered(AWindow, [scroll](HDC ADC, const RECT& AClient) { scroll->Paint(ADC, AClient, true); });
        return 0;
    case WM_ERASEBKGND:
        return 1;
    case WM_SETCURSOR:
        if (scroll) {
            // WM_SETCURSOR carries no position, so it is asked for and converted to client
            // coordinates. Returning TRUE keeps the default handling from putting the arrow back.
            POINT point;
            GetCursorPos(&point);
            ScreenToClient(AWindow, &point);
            if (scroll->LinkAt(point)) {
                SetCursor(LoadCursorW(nullptr, IDC_HAND));
                return TRUE;
            }
        }
        break;
    case WM_LBUTTONUP:
        if (scroll) {
            // The casts to short keep the sign: 0xFFFF reads as -1 and not as 65535.
            const POINT point{static_cast<short>(LOWORD(ALParam)), static_cast<short>(HIWORD(ALParam))};
            if (const TCreditLine* line = scroll->LinkAt(point))
                ShellExecuteW(AWindow, L"open", line->Link.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
        }
        return 0;
    default:
        break;
    }
    return DefWindowProcW(AWindow, AMessage, AWParam, ALParam);
}

HWND CreatePainted(HWND AParent, int AId, const wchar_t* AClass, WNDPROC AProc) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    // The class is registered on first use only; later controls of the same kind find it already
    // there.
    if (!GetClassInfoExW(GetModuleHandleW(nullptr), AClass, &windowClass)) {
        windowClass.cbSize = sizeof(windowClass);
        windowClass.lpfnWndProc = AProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        windowClass.lpszClassName = AClass;
        RegisterClassExW(&windowClass);
    }
    // For a child window the menu argument holds the control id. The 10 by 10 size is a
    // placeholder until the parent places the control.
    return CreateWindowExW(0, AClass, L"", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10, AParent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(AId)), GetModuleHandleW(nullptr), nullptr);
}

} // namespace

HWND CreateLogoControl(HWND AParent, int AId) {
    return CreatePainted(AParent, AId, L"TarnwickLogo", LogoProc);
}

HWND CreateScrollTextControl(HWND AParent, int AId) {
    return CreatePainted(AParent, AId, L"TarnwickScrollText", ScrollTextProc);
}

} // namespace win32ui
