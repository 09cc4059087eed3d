/*
 * Compares the results of the conversions between UTF-8, UTF-16 and Windows-1252 with exact code
 * units and bytes, for well-formed and ill-formed input. The last test gives whole file contents
 * to DecodeTextFile, where a leading mark decides the encoding and, without one, each line is
 * judged by itself.
 */
#include "platform/TextCodec.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(TextCodec, Utf16RoundTripKeepsEveryPlane) {
    const std::string text = "a\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80z"; // a NBSP é € 😀 z
    const std::u16string wide = Utf8ToUtf16(text);
    // U+1F600 needs two units: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give 0xD83D
    // and lower ten 0x200 give 0xDE00.
    EXPECT_EQ(wide, (std::u16string{u'a', 0x00A0, 0x00E9, 0x20AC, 0xD83D, 0xDE00, u'z'}));
    EXPECT_EQ(Utf16ToUtf8(wide), text);
}

TEST(TextCodec, IllFormedInputBecomesReplacementCharacterNotTruncation) {
    // The literal is split because a hex escape takes in every hex digit after it, so a following
    // b would become part of it.
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              (std::u16string{u'a', 0xFFFD, u'b'}));
    EXPECT_EQ(Utf8ToUtf16("\xC0\xAF"), (std::u16string{0xFFFD, 0xFFFD})); // overlong
    EXPECT_EQ(Utf16ToUtf8(std::u16string{u'x', 0xD800, u'y'}), "x\xEF\xBF\xBDy");
}

TEST(TextCodec, Utf8ValidityAndWindows1252) {
    EXPECT_TRUE(IsValidUtf8("plain \xC3\xA9"));
    EXPECT_FALSE(IsValidUtf8("caf\xE9"));      // Windows-1252 é
    EXPECT_FALSE(IsValidUtf8("\xED\xA0\x80")); // encoded surrogate
    EXPECT_EQ(Windows1252ToUtf8("caf\xE9 \x80"), "caf\xC3\xA9 \xE2\x82\xAC");
    EXPECT_EQ(Windows1252ToUtf8("\x81"), "\xC2\x81"); // unassigned byte keeps its value
}

TEST(TextCodec, TextFilesInTheFormsPeopleSave) {
    using namespace std::string_literals;
    struct Case {
        const char* What;
        std::string Content;
        std::string Text;
    };
    // The s suffix keeps the zero bytes inside UTF-16 contents; built from a plain literal, the
    // string would end at the first one.
    const Case cases[] = {
        {"UTF-16 LE with its mark, as Notepad saves \"Unicode\"",
         "\xFF\xFE[\0K\0\xF6\0l\0n\0]\0\r\0\n\0=\0\x3D\xD8\x00\xDE"s, "[K\xC3\xB6ln]\r\n=\xF0\x9F\x98\x80"},
        {"UTF-16 BE with its mark", "\xFE\xFF\0[\0K\0\xF6\0l\0n\0]\0\n\x20\xAC"s,
         "[K\xC3\xB6ln]\n\xE2\x82\xAC"},
        {"a lone last byte of UTF-16 is dropped", "\xFF\xFEx\0y"s, "x"},
        {"a UTF-8 mark is dropped", "\xEF\xBB\xBF[K\xC3\xB6ln]", "[K\xC3\xB6ln]"},
        {"a line with a stray byte alone is Windows-1252",
         "[K\xC3\xB6ln]\r\nHost=caf\xE9\r\nPort=\xC3\xA9\r\n",
         "[K\xC3\xB6ln]\r\nHost=caf\xC3\xA9\r\nPort=\xC3\xA9\r\n"},
        {"CR-only line breaks cut lines too", "A=\xC3\xA9\rB=\x80\rC=\xC3\xB6",
         "A=\xC3\xA9\rB=\xE2\x82\xAC\rC=\xC3\xB6"},
        {"a whole Windows-1252 file", "[Caf\xE9]\n", "[Caf\xC3\xA9]\n"},
        {"empty", "", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DecodeTextFile(c.Content), c.Text) << c.What;
}
