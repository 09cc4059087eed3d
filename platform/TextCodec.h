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

// The text of a file in one of the forms people save text in, as UTF-8:
// - with a UTF-16 byte-order mark (LE or BE, what Windows Notepad writes as
//   "Unicode"), the rest is UTF-16 of that order;
// - otherwise a UTF-8 byte-order mark is dropped, and each line that is not
//   valid UTF-8 is read as Windows-1252, that line alone, so one stray byte
//   typed by an older editor does not turn the rest of the file into mojibake.
// Line breaks (CR LF, LF or CR) are kept as they stand.
std::string DecodeTextFile(std::string_view AContent);

#ifdef _WIN32
std::wstring ToWide(std::string_view AText);
std::string FromWide(std::wstring_view AText);
#endif

} // namespace platform
