/*
 * Checks the engine's helpers for text, numbers, folders, addresses and fonts against literal
 * expectations. The whitespace and number tests run tables of input and result and print the input
 * with each failure, so a bad row can be found. The file test works on real files in a
 * TTempFolder. Two tests touch state that outlives a single call: an environment variable, set
 * through a TScopedEnv, and the provider of installed fonts, which its test resets by hand.
 */
#include "TestSupport.h"
#include "engine/ToolsU.h"
#include "platform/Files.h"
#include "platform/Folders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace testsupport;

namespace {
// The no-break space U+00A0 as its two UTF-8 bytes.
const std::string Nbsp = "\xC2\xA0";
} // namespace

TEST(Tools, IsBlank) {
    EXPECT_TRUE(IsBlank(""));
    EXPECT_TRUE(IsBlank("   "));
    // A control character such as 0x01 counts as blank here, yet CleanWhitespace leaves it in the
    // text. The no-break space is the other way round: not blank, but turned into a space there.
    EXPECT_TRUE(IsBlank("\t\r\n \x01"));
    EXPECT_FALSE(IsBlank(Nbsp));
    EXPECT_FALSE(IsBlank(" x "));
}

TEST(Tools, CleanWhitespace) {
    struct Case {
        std::string Text;
        bool Tabs, Breaks;
        std::string Expected;
    };
    // In the first row the tab and the no-break space become spaces, and so do the two break
    // characters; the leading run is trimmed and the inner one folds, which gives "a b".
    const Case cases[] = {
        {"\t  a" + Nbsp + "\r\nb", true, true, "a b"},
        {"a\t\tb\r\nc   d", false, false, "a\t\tb\r\nc d"}, // inner tabs and breaks stay; spaces still fold
        {"  x  ", false, false, "x"},
        {"x", true, true, "x"},
        {Nbsp, true, true, ""}, // becomes a space, trimmed at the end
        {Nbsp + "a" + Nbsp, true, true, "a"},
        {"a\x01  b", true, true, "a\x01 b"}, // other control characters stay
        {"a \t \n b", true, true, "a b"},
        {"\xC3\xA9  \xE2\x82\xAC", true, true, "\xC3\xA9 \xE2\x82\xAC"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CleanWhitespace(c.Text, c.Tabs, c.Breaks), c.Expected) << "input: " << c.Text;
}

// The set in the last check holds 0x80 and 0x9C, the tail bytes of the character E2 80 9C, and x.
// Only the x goes.
TEST(Tools, SafeFileNameDropsTheNineCharactersOnly) {
    EXPECT_EQ(SafeFileName("a:b/c\\d\"e*f?g<h>i|j \xE2\x82\xAC\xC3\xBC"), "abcdefghij \xE2\x82\xAC\xC3\xBC");
    EXPECT_EQ(SafeFileName("  Web   Server  "), "Web Server");
    EXPECT_EQ(SafeFileName("a | b"), "a  b"); // nothing folded after the removal
    // A multi-byte character is never cut, even when one of its bytes equals a set member.
    EXPECT_EQ(RemoveChars("\xE2\x80\x9C"
                          "x",
                          "\x80\x9Cx"),
              "\xE2\x80\x9C");
}

TEST(Tools, IntegerConversion) {
    struct Case {
        const char* Text;
        bool Valid;
        std::int32_t Value;
    };
    // Hexadecimal is taken after 0x, x or $, with the sign in front: 0x1F90 is 4096 + 3840 + 144 =
    // 8080. $80000000 is 2147483648, one too many, and is refused instead of wrapping to a
    // negative number. Leading spaces pass, trailing ones do not. Invalid rows hold 0, which is
    // what TextToInt gives for them.
    const Case cases[] = {
        {"80", true, 80},
        {"  80", true, 80},
        {"+80", true, 80},
        {"-80", true, -80},
        {"0x1F90", true, 8080},
        {"0X1f90", true, 8080},
        {"$1F90", true, 8080},
        {"x1F90", true, 8080},
        {"-$10", true, -16},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, -2147483647 - 1},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"$80000000", false, 0},
        {"99999999999999999999", false, 0},
        {"80a", false, 0},
        {"80 ", false, 0},
        {"", false, 0},
        {" ", false, 0},
        {"-", false, 0},
        {"$", false, 0},
        {"0x", false, 0},
        {"+-1", false, 0},
        {"1.5", false, 0},
        {"yes", false, 0},
        {"$G", false, 0},
    };
    for (const Case& c : cases) {
        // No row expects 12345, so a success that left the output unwritten would show.
        std::int32_t value = 12345;
        EXPECT_EQ(TryTextToInt(c.Text, value), c.Valid) << c.Text;
        if (c.Valid) {
            EXPECT_EQ(value, c.Value) << c.Text;
        }
        EXPECT_EQ(TextToInt(c.Text), c.Value) << c.Text;
        // The default 7 is no row's value either, which keeps it apart from the 0 of TextToInt.
        EXPECT_EQ(TextToIntDef(c.Text, 7), c.Valid ? c.Value : 7) << c.Text;
    }
}

TEST(Tools, SameTextAsciiFoldsOnlyAtoZ) {
    EXPECT_TRUE(SameTextAscii("C:\\Data\\Reflectors.INI", "c:\\data\\reflectors.ini"));
    // The two letters differ only by 0x20 in their last byte, just as a and A do, so folding
    // without a check for the ASCII range would make them equal.
    EXPECT_FALSE(SameTextAscii("\xC3\xA9", "\xC3\x89")); // é vs É
    EXPECT_FALSE(SameTextAscii("ab", "abc"));
}

TEST(Tools, FoldersAndFileLength) {
    TTempFolder folder;
    const char d = platform::PathDelimiter();
    // Three levels are missing at once, so creating the last one has to create its parents too.
    const std::string nested = folder.Path() + d + "a" + d + "b" + d + "c";
    EXPECT_FALSE(CheckDirectory(nested, false));
    EXPECT_TRUE(CheckDirectory(nested, true));
    EXPECT_TRUE(CheckDirectory(nested, false));
    EXPECT_THROW(CheckDirectory("", true), EInOutError);
    EXPECT_FALSE(CheckDirectory("", false));

    EXPECT_EQ(GetFileLength(nested), -1);
    EXPECT_EQ(GetFileLength(folder.File("missing.log")), -1);
    WriteFile(folder.File("empty.log"), "");
    EXPECT_EQ(GetFileLength(folder.File("empty.log")), 0);
    WriteFile(folder.File("five.log"), "12345");
    EXPECT_EQ(GetFileLength(folder.File("five.log")), 5);

    // A sparse file beyond 4 GiB: the full 64-bit size must come back.
    const std::string big = folder.File("big.log");
    WriteFile(big, "");
    // The low 32 bits alone would give 1073741827 instead of 5368709123, so a cut size cannot
    // pass.
    const std::uintmax_t size = (5ull << 30) + 3;
    std::error_code error;
    std::filesystem::resize_file(platform::PathFromUtf8(big), size, error);
    // Where the file system refuses such a size, the check is left out.
    if (!error) {
        EXPECT_EQ(GetFileLength(big), static_cast<std::int64_t>(size));
    }
}

TEST(Tools, SpecialFolderFollowsOverride) {
    TTempFolder folder;
    TScopedEnv env("TARNWICK_COMMON_APPDATA", folder.Path());
    EXPECT_EQ(GetSpecialFolder(CSIDL_COMMON_APPDATA_ID), folder.Path());
    EXPECT_EQ(GetSpecialFolder(0x1A), ""); // a folder this system does not use
}

TEST(Tools, LocalAddressesEndWithLoopback) {
    TStringList list{"existing"};
    GetLocalIPAddresses(list);
    ASSERT_GE(list.size(), 2u);
    EXPECT_EQ(list.front(), "existing"); // appended, not cleared
    EXPECT_EQ(list.back(), "127.0.0.1");
    for (const std::string& address : list)
        EXPECT_FALSE(IsBlank(address));
}

TEST(Tools, InstalledFontsComeFromTheProvider) {
    EXPECT_FALSE(IsFontInstalled("Segoe UI"));
    SetInstalledFontsProvider([] { return TStringList{"DejaVu Sans", "Segoe UI"}; });
    EXPECT_TRUE(IsFontInstalled("segoe ui"));
    EXPECT_FALSE(IsFontInstalled("Segoe"));
    // The provider is shared by the whole program, so it must not stay set for later tests.
    SetInstalledFontsProvider(nullptr);
}
