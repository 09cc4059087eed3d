/*
 * Decodes and encodes UTF-8, UTF-16 and Windows-1252 one code point at a time, and on top of that
 * turns a whole file's bytes into UTF-8. DecodeUtf8 is the one place that judges whether a
 * sequence is well formed; conversion to UTF-16 and the validity test both walk the text through
 * it, so they agree on what is ill-formed. AppendUtf8 is the matching encoder, which trusts its
 * callers to pass no surrogates. DecodeTextFile picks a path by byte-order mark, then by validity,
 * first of the whole text and then line by line. Nothing here keeps state between calls.
 */
#include "platform/TextCodec.h"

#include <algorithm>
#include <cstdint>

namespace platform {

namespace {

// Stands in for each ill-formed byte or unpaired surrogate. It lies below 0x10000, so it takes one
// UTF-16 unit or three UTF-8 bytes.
constexpr char32_t ReplacementChar = 0xFFFD;

// Decodes one code point starting at APos; advances APos. Returns false on an
// ill-formed sequence (APos then moves past the first byte only).
bool DecodeUtf8(std::string_view AText, std::size_t& APos, char32_t& ACode) {
    // APos must be inside the text, since the lead byte is read without a check. The byte is made
    // unsigned first because a signed char of 0x80 or more would be negative and fail the range
    // tests below.
    const auto b0 = static_cast<unsigned char>(AText[APos]);
    std::size_t len;
    char32_t code;
    char32_t min;
    if (b0 < 0x80) {
        ACode = b0;
        ++APos;
        return true;
    } else if ((b0 & 0xE0) == 0xC0) {
        // The lead byte gives the length, the top bits of the code, and the smallest code that
        // needs this length, against which overlong forms are tested at the end.
        len = 2, code = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, code = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, code = b0 & 0x07, min = 0x10000;
    } else {
        // A continuation byte (0x80 to 0xBF) or 0xF8 and above cannot start a character.
        ++APos;
        return false;
    }
    // The text ends inside the sequence. Only the lead byte is skipped, so E2 82 at the end of a
    // text yields two replacement characters, one for each byte.
    if (APos + len > AText.size()) {
        ++APos;
        return false;
    }
    for (std::size_t i = 1; i < len; ++i) {
        const auto b = static_cast<unsigned char>(AText[APos + i]);
        if ((b & 0xC0) != 0x80) {
            ++APos;
            return false;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC, the euro
        // sign.
        code = (code << 6) | (b & 0x3F);
    }
    // Well-shaped bytes can still be ill-formed: C0 80 gives 0, below the minimum of 0x80 for two
    // bytes; ED A0 80 gives the surrogate 0xD800; F5 and higher leads give codes beyond 0x10FFFF.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        ++APos;
        return false;
    }
    APos += len;
    ACode = code;
    return true;
}

// Writes the shortest form and checks nothing: a surrogate passed in would come out as three bytes
// that DecodeUtf8 refuses.
void AppendUtf8(std::string& AOut, char32_t ACode) {
    if (ACode < 0x80) {
        AOut += static_cast<char>(ACode);
    } else if (ACode < 0x800) {
        AOut += static_cast<char>(0xC0 | (ACode >> 6));
        AOut += static_cast<char>(0x80 | (ACode & 0x3F));
    } else if (ACode < 0x10000) {
        AOut += static_cast<char>(0xE0 | (ACode >> 12));
        AOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
        AOut += static_cast<char>(0x80 | (ACode & 0x3F));
    } else {
        AOut += static_cast<char>(0xF0 | (ACode >> 18));
        AOut += static_cast<char>(0x80 | ((ACode >> 12) & 0x3F));
        AOut += static_cast<char>(0x80 | ((ACode >> 6) & 0x3F));
        AOut += static_cast<char>(0x80 | (ACode & 0x3F));
    }
}

// Code points of 0x80..0x9F in Windows-1252; 0 marks the five unassigned bytes,
// which Windows maps to the C1 control of the same value.
constexpr char16_t Cp1252High[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                     0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                     0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                     0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

} // namespace

std::u16string Utf8ToUtf16(std::string_view AText) {
    std::u16string out;
    // Enough for the whole result: no sequence, nor any ill-formed byte, yields more UTF-16 units
    // than it has bytes.
    out.reserve(AText.size());
    std::size_t pos = 0;
    while (pos < AText.size()) {
        char32_t code;
        if (!DecodeUtf8(AText, pos, code))
            code = ReplacementChar;
        if (code >= 0x10000) {
            // Beyond 0xFFFF a pair is needed: U+1F600 less 0x10000 is 0xF600, whose upper ten bits
            // give 0xD83D and lower ten 0xDE00.
            code -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (code >> 10));
            out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
        } else {
            out += static_cast<char16_t>(code);
        }
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view AText) {
    std::string out;
    // A lower bound only, as a unit can take up to three bytes; the string grows when needed.
    out.reserve(AText.size());
    for (std::size_t i = 0; i < AText.size(); ++i) {
        char32_t code = AText[i];
        if (code >= 0xD800 && code <= 0xDBFF && i + 1 < AText.size() && AText[i + 1] >= 0xDC00 &&
            AText[i + 1] <= 0xDFFF) {
            // The reverse of the split in Utf8ToUtf16: D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600. The low half is then skipped, or it would be read again as an unpaired
            // surrogate.
            code = 0x10000 + ((code - 0xD800) << 10) + (AText[i + 1] - 0xDC00);
            ++i;
        } else if (code >= 0xD800 && code <= 0xDFFF) {
            code = ReplacementChar;
        }
        AppendUtf8(out, code);
    }
    return out;
}

bool IsValidUtf8(std::string_view AText) {
    std::size_t pos = 0;
    while (pos < AText.size()) {
        char32_t code;
        if (!DecodeUtf8(AText, pos, code))
            return false;
    }
    return true;
}

std::string Windows1252ToUtf8(std::string_view AText) {
    std::string out;
    out.reserve(AText.size() + AText.size() / 4);
    for (const char c : AText) {
        const auto b = static_cast<unsigned char>(c);
        char32_t code = b;
        // Outside 0x80 to 0x9F a byte equals its code point, so E9 becomes U+00E9. Byte 80 becomes
        // U+20AC through the table, while 81, unassigned there, stays U+0081.
        if (b >= 0x80 && b <= 0x9F && Cp1252High[b - 0x80] != 0)
            code = Cp1252High[b - 0x80];
        AppendUtf8(out, code);
    }
    return out;
}

std::string DecodeTextFile(std::string_view AContent) {
    // On content shorter than the mark, substr returns what there is and the comparison fails, so
    // empty or one-byte files need no test of their own.
    const bool littleEndian = AContent.substr(0, 2) == "\xFF\xFE";
    if (littleEndian || AContent.substr(0, 2) == "\xFE\xFF") {
        // A lone last byte cannot be a character; it is dropped.
        std::u16string units;
        units.reserve(AContent.size() / 2);
        // Starts behind the two bytes of the mark.
        for (std::size_t i = 2; i + 1 < AContent.size(); i += 2) {
            const auto first = static_cast<unsigned char>(AContent[i]);
            const auto second = static_cast<unsigned char>(AContent[i + 1]);
            units += static_cast<char16_t>(littleEndian ? first | (second << 8) : (first << 8) | second);
        }
        return Utf16ToUtf8(units);
    }
    if (AContent.substr(0, 3) == "\xEF\xBB\xBF")
        AContent.remove_prefix(3);
    // Valid text is returned whole; the line-by-line work below is only for content with at least
    // one bad sequence.
    if (IsValidUtf8(AContent))
        return std::string(AContent);
    // No byte of a multi-byte UTF-8 character is a CR or LF, so cutting at
    // them never splits one.
    std::string out;
    out.reserve(AContent.size() + AContent.size() / 8);
    while (!AContent.empty()) {
        // Without a further line break find_first_of returns npos, which min turns into the end of
        // the content.
        const std::size_t end = std::min(AContent.find_first_of("\r\n"), AContent.size());
        const std::string_view line = AContent.substr(0, end);
        out += IsValidUtf8(line) ? std::string(line) : Windows1252ToUtf8(line);
        // Takes a whole run of breaks at once and copies it unchanged: for "a\r\n\r\nb", end is 1
        // and next is 5. Each pass removes at least one byte, even when the content starts with a
        // break, so the loop ends.
        const std::size_t next = AContent.find_first_not_of("\r\n", end);
        out += AContent.substr(end, std::min(next, AContent.size()) - end);
        AContent.remove_prefix(std::min(next, AContent.size()));
    }
    return out;
}

#ifdef _WIN32
std::wstring ToWide(std::string_view AText) {
    const std::u16string u = Utf8ToUtf16(AText);
    // wchar_t is 16 bits wide on Windows, so the units are copied one for one and surrogate pairs
    // stay intact.
    return std::wstring(u.begin(), u.end());
}

std::string FromWide(std::wstring_view AText) {
    return Utf16ToUtf8(std::u16string(AText.begin(), AText.end()));
}
#endif

} // namespace platform
