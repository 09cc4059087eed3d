#pragma once
// Text, path and system helpers shared by the engine and the windows. All text
// is UTF-8. "Trimming" removes every byte of code 32 or below from both ends;
// since every byte of a multi-byte UTF-8 character is 0x80 or above, trimming
// never cuts into one, and the no-break space (C2 A0) is not removed by it.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

using TStringList = std::vector<std::string>;

// Raised when a folder operation is refused outright (an empty folder name).
class EInOutError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Folder identifier of the machine-wide application-data folder (CSIDL_COMMON_APPDATA).
inline constexpr int CSIDL_COMMON_APPDATA_ID = 0x23;

// The nine characters a file name cannot hold on Windows: " * / : < > ? \ |
inline constexpr std::string_view FileNameCharSet = "\"*/:<>?\\|";

std::string Trim(std::string_view AText);
bool IsBlank(std::string_view AText);

// Trims; turns every no-break space into a space (always), tabs when
// AReplaceTabs, line feeds and carriage returns when AReplaceLineBreaks; folds
// runs of spaces into one; trims again. Other control characters stay.
std::string CleanWhitespace(std::string_view AText, bool AReplaceTabs, bool AReplaceLineBreaks);

// Drops every character of AText that is in ACharSet. Only single-byte (ASCII)
// members of the set count: a multi-byte character is always kept whole.
std::string RemoveChars(std::string_view AText, std::string_view ACharSet);

// CleanWhitespace (both flags), then the file-name set removed; nothing is
// trimmed or folded after the removal.
std::string SafeFileName(std::string_view AText);

// The path of a known folder, without a trailing delimiter; empty text on
// failure or for a folder this system does not know.
std::string GetSpecialFolder(int ACSIDL);

// With ACreate, creates ADirectory and every missing parent. The result says
// whether ADirectory now exists as a folder; a failed creation is only a false
// result. An empty ADirectory with ACreate raises EInOutError.
bool CheckDirectory(const std::string& ADirectory, bool ACreate);

// The file's size in bytes; -1 for a missing file or a folder.
std::int64_t GetFileLength(const std::string& AFileName);

// True when AFontName is an installed screen font, compared without regard to
// letter case. The font list comes from the desktop programs' library, which
// registers it with SetInstalledFontsProvider; without a provider nothing is installed.
bool IsFontInstalled(std::string_view AFontName);
void SetInstalledFontsProvider(std::function<TStringList()> AProvider);

// Appends every local IPv4 address (whitespace-cleaned, blanks skipped), then
// always "127.0.0.1" last, also when listing fails; a listing failure is
// raised after that append.
void GetLocalIPAddresses(TStringList& AList);
// Appends every local IPv6 address as the system prints it (a link-local one
// with its interface), in the order the system lists them; nothing when the
// machine has none. A listing failure is raised.
void GetLocalIPv6Addresses(TStringList& AList);

// The integer conversion of entry text and of settings values. The whole text
// must form a signed 32-bit integer: leading blanks (codes 32 and below), then
// at most one sign, then decimal digits, or hexadecimal digits after "$", "x",
// "X", "0x" or "0X". Anything else (an empty text, a stray character, a
// trailing blank) or a value outside -2147483648..2147483647 is not a number.
bool TryTextToInt(std::string_view AText, std::int32_t& AValue);
std::int32_t TextToIntDef(std::string_view AText, std::int32_t ADefault);
// Entry text: 0 when not a number.
inline std::int32_t TextToInt(std::string_view AText) {
    return TextToIntDef(AText, 0);
}

// Compares without regard to the case of the letters A to Z only.
bool SameTextAscii(std::string_view A, std::string_view B);
