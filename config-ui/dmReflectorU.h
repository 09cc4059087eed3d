#pragma once
// The data module of the desktop programs, toolkit-free part: the shared image
// list's indexes and picture names, and the user-interface font choice made at
// start by both programs. The front ends hold the image list itself (TdmReflector).

#include <array>
#include <functional>
#include <string>
#include <string_view>

// Indexes into ImageListCommon, selected by every window and dialog.
enum TCommonImage {
    imgAdd = 0,     // green circle with a white plus
    imgEdit = 1,    // orange pencil (also Config)
    imgDelete = 2,  // red cross (Delete, remove binding)
    imgCancel = 3,  // red circle with a white cross
    imgSave = 4,    // green circle with a white tick
    imgStart = 5,   // window with a blue play triangle
    imgStop = 6,    // window with a red stop square
    imgRefresh = 7, // two blue circular arrows
    imgStatus = 8,  // framed bar chart, green and blue bars
};
inline constexpr int CommonImageCount = 9;
inline constexpr int CommonImageSize = 24;

// Base names of the pictures in resources/, by index ("add" is resources/add.svg).
inline constexpr std::array<std::string_view, CommonImageCount> CommonImageNames = {
    "add", "edit", "delete", "cancel", "save", "start", "stop", "refresh", "status"};

// The application title of the configuration program, also the title of its
// default error handler's box.
inline constexpr const char* ApplicationTitle = "Tarnwick";

// The font both desktop programs give every window and message box: on Windows
// 6.0 or later, "Segoe UI" when installed, then "Roboto Lt" when installed (it
// wins when both are). Empty: keep the platform's default. AVersionAtLeast6 is
// the platform's version test (true on systems other than Windows);
// AIsFontInstalled the installed-font test.
std::string UIFontName(bool AVersionAtLeast6, const std::function<bool(std::string_view)>& AIsFontInstalled);
// The same with the system's version test and IsFontInstalled.
std::string UIFontName();
