#pragma once
// Conversions between the system's inner text (UTF-8 in std::string) and the
// encodings met at its edges: UTF-16 at Win32 calls, Windows-1252 in settings
// files written by older Windows tools.

#include <string>
#include <string_view>

namespace platform {

// Ill-formed input never throws: an invalid UTF-8 byte becomes U+FFFD, an
// unpaired surrogate likewise, so a conversion can never lose the rest of a text.
std::u16string Utf8ToUtf16(std::string_view AText);
std::string Utf16ToUtf8(std::u16string_view AText);

bool IsValidUtf8(std::string_view AText);
std::string Windows1252ToUtf8(std::string_view AText);

#ifdef _WIN32
std::wstring ToWide(std::string_view AText);
std::string FromWide(std::wstring_view AText);
#endif

} // namespace platform
