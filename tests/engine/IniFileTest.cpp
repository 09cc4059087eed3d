#include "TestSupport.h"
#include "engine/IniFileU.h"
#include "platform/Folders.h"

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
