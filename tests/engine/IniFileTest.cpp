#include "TestSupport.h"
#include "engine/IniFileU.h"
#include "platform/Folders.h"
#include "platform/TextCodec.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace testsupport;

TEST(IniFile, ReadsWhatHandEditedFilesHold) {
    TTempFolder folder;
    const std::string file = folder.File("a.ini");
    // BOM, CR LF and LF mixed, blanks around names and values, comments, a
    // line without '=', a key before any section, a repeated key and section.
    WriteFile(file, "\xEF\xBB\xBF"
                    "orphan=1\r\n"
                    "[ Main ]\r\n"
                    " Key = value with  inner  blanks \r\n"
                    "; comment=ignored\n"
                    "no equals sign\n"
                    "Empty=\n"
                    "key=second\n"
                    "Hex=$1F90\n"
                    "Bad=80a\n"
                    "\n"
                    "[main]\n"
                    "Other=x\n");
    TIniFile ini(file);
    TStringList keys;
    ini.ReadSection("MAIN", keys);
    EXPECT_EQ(keys, (TStringList{"Key", "Empty", "Hex", "Bad"}));
    EXPECT_EQ(ini.ReadString("main", "KEY", "d"), "value with  inner  blanks");
    EXPECT_EQ(ini.ReadString("Main", "Empty", "d"), "");
    EXPECT_EQ(ini.ReadString("Main", "Missing", "d"), "d");
    EXPECT_EQ(ini.ReadString("Main", "Other", "d"), "d");
    EXPECT_EQ(ini.ReadInteger("Main", "Hex", 1), 8080);
    EXPECT_EQ(ini.ReadInteger("Main", "Bad", 1), 1);
    EXPECT_EQ(ini.ReadInteger("Main", "Empty", 1), 1);
    EXPECT_EQ(ini.ReadInteger("Main", "Missing", 1), 1);
    ini.ReadSection("Nowhere", keys);
    EXPECT_TRUE(keys.empty());
}

TEST(IniFile, NonUtf8FileIsReadAsWindows1252) {
    TTempFolder folder;
    const std::string file = folder.File("legacy.ini");
    WriteFile(file, "[Caf\xE9]\r\nHost=\x80uro\r\n");
    TIniFile ini(file);
    EXPECT_EQ(ini.ReadString("Caf\xC3\xA9", "Host", ""), "\xE2\x82\xACuro");
}

TEST(IniFile, ReadsTheTextFormsPeopleSave) {
    using namespace std::string_literals;
    // The same two sections in each form: UTF-16 LE and BE with their marks,
    // CR-only line breaks, and UTF-8 with one line an older editor saved.
    const std::string utf16 = "[K\xC3\xB6ln]\r\nHost=h\xC3\xB6st\r\n[Two]\r\nX=1\r\n";
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    for (const char16_t unit : platform::Utf8ToUtf16(utf16)) {
        le += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
        be += {static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
    }
    const std::pair<const char*, std::string> cases[] = {
        {"UTF-16 LE", le},
        {"UTF-16 BE", be},
        {"CR only", "[K\xC3\xB6ln]\rHost=h\xC3\xB6st\r[Two]\rX=1\r"},
        {"a stray byte in one line", "[K\xC3\xB6ln]\nHost=h\xF6st\n[Two]\nX=1\n"},
    };
    for (const auto& [what, content] : cases) {
        TTempFolder folder;
        WriteFile(folder.File("a.ini"), content);
        TIniFile ini(folder.File("a.ini"));
        TStringList sections;
        ini.ReadSections(sections);
        EXPECT_EQ(sections, (TStringList{"K\xC3\xB6ln", "Two"})) << what;
        EXPECT_EQ(ini.ReadString("K\xC3\xB6ln", "Host", ""), "h\xC3\xB6st") << what;
        EXPECT_EQ(ini.ReadInteger("Two", "X", 0), 1) << what;
    }
}

TEST(IniFile, ABracketLineWithoutItsCloseIsAKeyNotASection) {
    TTempFolder folder;
    const std::string file = folder.File("a.ini");
    // What a list written with a key "[Test" holds: the keys after it stay in
    // their section. A bracket line without "=" is still a section.
    WriteFile(file, "[List]\nFirst=\n[Test=\nLast=\n[Open\nx=1\n[Closed] trailing\ny=2\n");
    TIniFile ini(file);
    TStringList keys;
    ini.ReadSection("List", keys);
    EXPECT_EQ(keys, (TStringList{"First", "[Test", "Last"}));
    EXPECT_EQ(ini.ReadInteger("Open", "x", 0), 1);
    EXPECT_EQ(ini.ReadInteger("Closed", "y", 0), 2);
}

TEST(IniFile, ManySectionsAndKeysStayFoundAfterErasing) {
    TTempFolder folder;
    const std::string file = folder.File("many.ini");
    {
        TIniFile ini(file, false);
        for (int i = 0; i < 1000; ++i) {
            ini.WriteString("List", "Key" + std::to_string(i), "");
            ini.WriteInteger("Section" + std::to_string(i), "Value", i);
        }
        ini.EraseSection("SECTION10");
        ini.DeleteKey("list", "KEY10");
        EXPECT_FALSE(ini.SectionExists("Section10"));
        EXPECT_FALSE(ini.ValueExists("List", "Key10"));
        // The entries after the erased ones are still found, in any case.
        EXPECT_EQ(ini.ReadInteger("section999", "VALUE", -1), 999);
        EXPECT_TRUE(ini.ValueExists("LIST", "key11"));
        ini.WriteString("List", "Key11", "x"); // in place, not a second key
        ini.WriteString("Section10", "Value", "again");
    }
    TIniFile ini(file);
    TStringList keys, sections;
    ini.ReadSection("List", keys);
    ini.ReadSections(sections);
    ASSERT_EQ(keys.size(), 999u);
    EXPECT_EQ(keys[10], "Key11");
    EXPECT_EQ(ini.ReadString("List", "Key11", ""), "x");
    ASSERT_EQ(sections.size(), 1001u);
    EXPECT_EQ(sections.back(), "Section10");
    EXPECT_EQ(ini.ReadString("Section10", "Value", ""), "again");
    EXPECT_EQ(ini.ReadInteger("Section500", "Value", -1), 500);
}

TEST(IniFile, WritesKeepOrderReplaceInPlaceAndAppend) {
    TTempFolder folder;
    const std::string file = folder.File("w.ini");
    const std::string br = LineBreak();
    WriteFile(file, "[A]\nx=1\ny=2\n[B]\nz=3\n");
    {
        TIniFile ini(file);
        ini.WriteString("a", "X", "10");  // in place, the stored name keeps its case
        ini.WriteInteger("A", "w", -5);   // appended to its section
        ini.WriteBool("C", "flag", true); // new section at the end
        ini.WriteBool("B", "off", false);
    }
    EXPECT_EQ(ReadFile(file), "[A]" + br + "x=10" + br + "y=2" + br + "w=-5" + br + br + "[B]" + br + "z=3" +
                                  br + "off=0" + br + br + "[C]" + br + "flag=1" + br);
    {
        TIniFile ini(file);
        ini.EraseSection("b");
        ini.EraseSection("NotThere");
    }
    TIniFile ini(file);
    EXPECT_FALSE(ini.SectionExists("B"));
    EXPECT_TRUE(ini.ReadBool("C", "flag", false));
}

TEST(IniFile, UnchangedFileIsNotRewritten) {
    TTempFolder folder;
    const std::string file = folder.File("keep.ini");
    const std::string original = "; a comment\r\n[A]\r\nx = 1\r\n";
    WriteFile(file, original);
    {
        TIniFile ini(file);
        EXPECT_EQ(ini.ReadString("A", "x", ""), "1");
    }
    EXPECT_EQ(ReadFile(file), original);
}

TEST(IniFile, FreshObjectReplacesTheFileWholeEvenWhenEmpty) {
    TTempFolder folder;
    const std::string file = folder.File("fresh.ini");
    WriteFile(file, "[Old]\nk=v\n");
    {
        TIniFile ini(file, false);
        EXPECT_FALSE(ini.SectionExists("Old"));
    }
    EXPECT_EQ(ReadFile(file), "");
}

TEST(IniFile, FailedWriteRaisesAndKeepsThePreviousFile) {
    TTempFolder folder;
    const std::string file = folder.File("s.ini");
    WriteFile(file, "[A]\nx=1\n");
    // Make the folder refuse the temporary file the write needs. Root ignores
    // permissions, so on Linux a file name at the length limit does it: the
    // file itself can exist, its temporary sibling's longer name cannot.
#ifdef _WIN32
    std::ifstream holder(file); // an open file cannot be replaced on Windows
    const std::string target = file;
#else
    const std::string target = folder.File(std::string(250, 'n'));
    WriteFile(target, "[A]\nx=1\n");
#endif
    TIniFile ini(target);
    ini.WriteString("A", "x", "2");
    try {
        ini.UpdateFile();
        FAIL() << "no error raised";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(std::string(e.what()), "Unable to write to " + target);
    }
    EXPECT_EQ(ReadFile(target), "[A]\nx=1\n");
}
