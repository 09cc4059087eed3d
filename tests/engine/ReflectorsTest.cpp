/*
 * Drives a set of reflectors through its whole life against real loopback sockets and a temporary
 * data folder. Entries are added to the set in memory, SaveSettings writes them to an ini file,
 * LoadSettings reads them back, Start turns the enabled ones into listening reflectors, and Reload
 * brings what runs in line with the file. Most checks compare two of these stages: the file before
 * and after a save, the entries saved and loaded, or the reflectors running before and after a
 * reload. The order matters: an edited entry must be saved before Reload can see it, and an entry
 * taken from the set must be looked up again after a load. The name and comparison checks near the
 * middle and end use no files or sockets.
 */
#include "NetSupport.h"
#include "TestSupport.h"
#include "engine/ReflectorsU.h"
#include "platform/Files.h"
#include "platform/Folders.h"
#include "portmap/IdMappedPortTCP.h"

#include <gtest/gtest.h>

#include <regex>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace testsupport;

namespace {

// Members are built in the order declared and destroyed in reverse. Set therefore goes first,
// while the backend, the environment variable and the folder its log files lie in still exist.
class ReflectorsTest : public ::testing::Test {
protected:
    // Ends with the delimiter, so tests append a file name directly.
    std::string DataFolder() const {
        return Data.Path() + platform::PathDelimiter() + "Tarnwick" + platform::PathDelimiter();
    }

    // Each entry maps to the fixture's backend and gets one loopback binding. Port 0 lets the
    // system choose a free port at bind time, so tests that don't care about the number cannot
    // clash. The returned reference points to the object on the heap, so it stays good while
    // further entries are added, but not once the entry leaves the list.
    TReflectorSettings& Add(const std::string& AName, std::int32_t ABindingPort, bool AEnabled = true) {
        auto settings = std::make_unique<TReflectorSettings>();
        settings->SetReflectorName(AName);
        settings->SetEnabled(AEnabled);
        settings->SetMappedHost("127.0.0.1");
        settings->SetMappedPort(Backend.LocalPort());
        settings->AddBindings("127.0.0.1", ABindingPort);
        Set.Settings().push_back(std::move(settings));
        return *Set.Settings().back();
    }

    // Cuts each path after its last delimiter. Without a delimiter find_last_of gives npos, and
    // npos + 1 wraps to 0, which keeps the whole text.
    std::vector<std::string> RunningLogFiles() const {
        std::vector<std::string> files;
        for (const auto& reflector : Set.Reflectors())
            files.push_back(reflector->LogFile().substr(
                reflector->LogFile().find_last_of(platform::PathDelimiter()) + 1));
        return files;
    }

    TTempFolder Data;
    // Declared after Data, whose path it takes, and before Set, so the variable is in place when
    // Set is built.
    TScopedEnv Env{"TARNWICK_COMMON_APPDATA", Data.Path()};
    TTestSocket Backend = Listen();
    TReflectors Set;
};

} // namespace

TEST_F(ReflectorsTest, TheDefaultFileLiesInTheDataFolderWhichIsMade) {
    EXPECT_EQ(Set.FileName(), DataFolder() + "reflectors.ini");
    EXPECT_EQ(TReflectors::GetDataFolder(), DataFolder());
    EXPECT_TRUE(CheckDirectory(DataFolder(), false));
}

// Loading without a file is no error and leaves no entries, whereas Reload throws in the same
// case. Stopping a set that never ran counts as success.
TEST_F(ReflectorsTest, NoFileGivesAnEmptySetThatDoesNotStart) {
    Set.LoadSettings();
    EXPECT_TRUE(Set.Settings().empty());
    EXPECT_FALSE(Set.Start());
    EXPECT_FALSE(Set.IsRunning());
    EXPECT_TRUE(Set.Stop());
}

// A disabled entry leaves no trace on disk either: its log file is not created.
TEST_F(ReflectorsTest, DisabledEntriesMakeNoReflector) {
    Add("Off1", 0, false);
    Add("Off2", 0, false);
    EXPECT_FALSE(Set.Start());
    EXPECT_EQ(Set.RunCount(), 0);
    EXPECT_FALSE(FileExists(DataFolder() + "log" + platform::PathDelimiter() + "Off1.log"));
}

TEST_F(ReflectorsTest, OneReflectorThatCannotBindDoesNotKeepTheOthersFromStarting) {
    // Stays open to the end of the test, so the port given to "Second" is taken when Start tries
    // to bind it.
    TTestSocket holder = Listen();
    Add("First", 0);
    Add("Second", holder.LocalPort());
    Add("Third", 0);
    std::vector<std::string> failed;
    Set.SetOnStartFailed([&](const TReflectorSettings& ASettings, const std::string& AError) {
        failed.push_back(ASettings.ReflectorName() + ": " + AError.substr(0, AError.find(": ")));
    });
    // Start reports success although one of three failed; it is false when no reflector runs at
    // all.
    EXPECT_TRUE(Set.Start());
    // Only the one that failed is told, with the binding it could not have.
    EXPECT_EQ(failed, std::vector<std::string>{"Second: Could not bind socket 127.0.0.1:" +
                                               std::to_string(holder.LocalPort())});
    EXPECT_EQ(Set.RunCount(), 2);
    EXPECT_TRUE(Set.IsRunning());
    // The running reflectors keep the order of the entries, with the failed one left out.
    EXPECT_EQ(RunningLogFiles(), (std::vector<std::string>{"First.log", "Third.log"}));
    EXPECT_TRUE(Set.Stop());
    EXPECT_EQ(Set.RunCount(), 0);
}

TEST_F(ReflectorsTest, StartOnARunningSetStartsAnewFromTheCurrentSettings) {
    const std::uint16_t before = UnusedPort();
    TReflectorSettings& settings = Add("Web", before);
    ASSERT_TRUE(Set.Start());
    // Picked while the first reflector still listens on the old port, so the two numbers differ.
    const std::uint16_t after = UnusedPort();
    // Changed in memory only and not saved: the second Start must work from the entries of the
    // set, not from the file.
    settings.Bindings()[0]->SetPort(after);
    ASSERT_TRUE(Set.Start());
    EXPECT_EQ(Set.RunCount(), 1);
    EXPECT_EQ(Set.Reflectors()[0]->MappedPortTCP()->Bindings()[0].Port(), after);
    EXPECT_NO_THROW(Listen(before)); // the first reflector let its port go
}

TEST_F(ReflectorsTest, LoadingStopsARunningSet) {
    Add("Web", 0);
    // LoadSettings needs a file to read; without this save the set would come back empty.
    Set.SaveSettings();
    ASSERT_TRUE(Set.Start());
    Set.LoadSettings();
    EXPECT_FALSE(Set.IsRunning());
    ASSERT_EQ(Set.Settings().size(), 1u);
    EXPECT_EQ(Set.Settings()[0]->ReflectorName(), "Web");
}

TEST_F(ReflectorsTest, SavingRebuildsTheFileFromTheSetAlone) {
    // These ports are only written and read back. Nothing is started here, so they need not be
    // free.
    Add("Gone", 1000);
    Add("Kept", 2000);
    Set.SaveSettings();
    Set.Settings().erase(Set.Settings().begin());
    Set.SaveSettings();
    const std::string text = ReadFile(Set.FileName());
    EXPECT_EQ(text.find("Gone"), std::string::npos) << text;
    // A second set has the same default file name, so it reads what the first one wrote and shares
    // nothing else with it.
    TReflectors other;
    other.LoadSettings();
    ASSERT_EQ(other.Settings().size(), 1u);
    EXPECT_EQ(other.Settings()[0]->ReflectorName(), "Kept");
    EXPECT_EQ(other.Settings()[0]->Bindings()[0]->Port(), 2000);
}

TEST_F(ReflectorsTest, AFailedSaveLeavesThePreviousFile) {
    Add("Web", 1000);
    Set.SaveSettings();
    const std::string saved = ReadFile(Set.FileName());
    // The good entry "Web" comes first in the list, so a save that wrote entry by entry would
    // already have touched the file when it met the blank name.
    Add(" ", 2000);
    try {
        Set.SaveSettings();
        FAIL() << "a blank name was saved";
    } catch (const EReflectorException& e) {
        EXPECT_STREQ(e.what(), "Name has not been specified");
    }
    EXPECT_EQ(ReadFile(Set.FileName()), saved);
}

TEST_F(ReflectorsTest, ABlankNameInTheFileStopsLoadingAndKeepsTheEntriesBefore) {
    // The keys of [Reflectors] are the names, in order, and a section of the same name holds the
    // values of each. The line "=" is a key with an empty name. Loading takes "First" with port
    // 80, throws at the blank one and never reaches "Third".
    WriteFile(Set.FileName(), "[Reflectors]\nFirst=\n=\nThird=\n[First]\nMappedPort=80\n");
    try {
        Set.LoadSettings();
        FAIL() << "loaded";
    } catch (const EReflectorException& e) {
        EXPECT_STREQ(e.what(), "Name has not been specified");
    }
    ASSERT_EQ(Set.Settings().size(), 1u);
    EXPECT_EQ(Set.Settings()[0]->ReflectorName(), "First");
    EXPECT_EQ(Set.Settings()[0]->MappedPort(), 80);
}

// Setting a name that differs only in letter case keeps the old spelling; any other difference is
// taken over.
TEST_F(ReflectorsTest, TheFileNameIgnoresTheCaseOfLetters) {
    const std::string name = Set.FileName();
    std::string upper = name;
    // Lower case ASCII letters lie 32 above their capitals, so 'a' (97) becomes 'A' (65). Other
    // characters, such as delimiters and digits, stay as they are.
    for (char& c : upper)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    Set.SetFileName(upper);
    EXPECT_EQ(Set.FileName(), name);
    Set.SetFileName(name + ".other");
    EXPECT_EQ(Set.FileName(), name + ".other");
}

namespace {

// Builds the start that most refusals share. "A=B" with HoldsEqualsOrBracket gives: The reflector
// name "A=B" cannot hold "=" or "]".
std::string Refused(const std::string& AName, const std::string& AReason) {
    return "The reflector name \"" + AName + "\" " + AReason;
}

// A name is written both as a key of the list and as a section header. At the start of a line "["
// opens a section and ";" a comment, so such a key could be taken for something else.
const std::string StartsAsSectionOrComment = "cannot begin with \"[\" or \";\"";
// "=" ends a key and "]" ends a section header, so either one could cut the name short.
const std::string HoldsEqualsOrBracket = "cannot hold \"=\" or \"]\"";
const std::string HoldsControls = "cannot hold control characters";
// Applies to names with other text in them. A name of blanks alone gets "Name has not been
// specified" instead.
const std::string BlankAtAnEnd = "cannot begin or end with a blank";
const std::string Used = "is already used by another reflector";

} // namespace

TEST_F(ReflectorsTest, SavingRefusesEveryNameTheFileCannotCarryAndLeavesTheFile) {
    Add("Web", 1000);
    Set.SaveSettings();
    const std::string saved = ReadFile(Set.FileName());
    // One byte over the limit, so 250 bytes where the message speaks of 249.
    const std::string tooLong(MaxReflectorNameLength + 1, 'x');
    struct Case {
        TStringList Names; // added after "Web", in this order
        std::string Message;
    };
    // Comparisons between names ignore letter case. When two names clash, the message is about the
    // one that comes first in the list and quotes the other: "web" added after "Web" is reported
    // as "Web" being used already. In the byte cases, C2 85 is the UTF-8 form of the control
    // character U+0085, and a lone E9 begins a sequence that never ends.
    const Case cases[] = {
        {{"[Test"}, Refused("[Test", StartsAsSectionOrComment)},
        {{";Test"}, Refused(";Test", StartsAsSectionOrComment)},
        {{"A=B"}, Refused("A=B", HoldsEqualsOrBracket)},
        {{"A]B"}, Refused("A]B", HoldsEqualsOrBracket)},
        {{"Tab\there"}, Refused("Tab\there", HoldsControls)},
        {{"Line\nbreak"}, Refused("Line\nbreak", HoldsControls)},
        {{"Del\x7F"}, Refused("Del\x7F", HoldsControls)},
        {{"Next\xC2\x85line"}, Refused("Next\xC2\x85line", HoldsControls)},
        {{"Caf\xE9"}, Refused("Caf\xE9", "is not valid UTF-8 text")},
        {{" Lead"}, Refused(" Lead", BlankAtAnEnd)},
        {{"Trail "}, Refused("Trail ", BlankAtAnEnd)},
        {{"Reflectors"}, Refused("Reflectors", "is reserved for the list of reflectors")},
        {{"rEFLECTORS"}, Refused("rEFLECTORS", "is reserved for the list of reflectors")},
        {{"web"}, Refused("Web", Used)},
        {{"Mail", "Mail"}, Refused("Mail", Used)},
        {{"Web.Bindings"},
         Refused("Web", "collides with reflector \"Web.Bindings\", named like one of its binding sections")},
        {{"Mail", "mail.bindings.0"},
         Refused("Mail",
                 "collides with reflector \"mail.bindings.0\", named like one of its binding sections")},
        {{"Mail.Bindings.12", "MAIL"},
         Refused("Mail.Bindings.12", "collides with the binding sections of reflector \"MAIL\"")},
        {{tooLong}, Refused(tooLong, "is longer than 249 bytes, too long for its log file name")},
        {{" "}, "Name has not been specified"},
    };
    for (const Case& c : cases) {
        // Drops the names of the case before and keeps "Web", the entry the saved file holds.
        Set.Settings().resize(1);
        for (const std::string& name : c.Names)
            Add(name, 2000);
        try {
            Set.SaveSettings();
            // ADD_FAILURE lets the loop go on, so one accepted name does not hide the results of
            // the cases after it; FAIL would return from the test.
            ADD_FAILURE() << "saved " << c.Names.back();
        } catch (const EReflectorException& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
        EXPECT_EQ(ReadFile(Set.FileName()), saved) << c.Message;
    }
}

// A value that would be read back as sections and keys of its own (a host
// pasted with line breaks) is refused by the save, which then leaves the file
// exactly as it was.
TEST_F(ReflectorsTest, SavingRefusesEveryValueTheFileCannotCarryAndLeavesTheFile) {
    Add("A", 1000);
    Add("B", 2000);
    Set.SaveSettings();
    const std::string saved = ReadFile(Set.FileName());
    const std::string controls = "cannot hold control characters";
    struct Case {
        std::string Host;
        std::string IP; // of B's only binding
        std::string Message;
    };
    // Each row spoils one value and leaves the other valid, so the message shows which one was
    // checked. The nul case gives its length of 5, since a plain literal would end at the nul and
    // leave the harmless host "nul". Messages count bindings from 1, so "binding 1" is
    // Bindings()[0], although its section in the file ends in ".0".
    const Case cases[] = {
        {"h\n[B]\nMappedHost=attacker.example\nMappedPort=22", "127.0.0.1",
         "The mapped host of reflector \"B\" " + controls},
        {"h\r[A.Bindings.0]\rIP=0.0.0.0", "127.0.0.1", "The mapped host of reflector \"B\" " + controls},
        {"h\r\n", "127.0.0.1", "The mapped host of reflector \"B\" " + controls},
        {"tab\there", "127.0.0.1", "The mapped host of reflector \"B\" " + controls},
        {std::string("nul\0x", 5), "127.0.0.1", "The mapped host of reflector \"B\" " + controls},
        {"next\xC2\x85line", "127.0.0.1", "The mapped host of reflector \"B\" " + controls},
        {"caf\xE9", "127.0.0.1", "The mapped host of reflector \"B\" is not valid UTF-8 text"},
        {"127.0.0.1", "0.0.0.0\n[B]\nMappedHost=x", "The address of binding 1 of reflector \"B\" " + controls},
        {"127.0.0.1", "0.0.0.0\x7F", "The address of binding 1 of reflector \"B\" " + controls},
    };
    for (const Case& c : cases) {
        // Both values are set for every case; otherwise the bad host of one row would still be
        // there when a later row tests the address.
        Set.Settings()[1]->SetMappedHost(c.Host);
        Set.Settings()[1]->Bindings()[0]->SetIP(c.IP);
        try {
            Set.SaveSettings();
            ADD_FAILURE() << "saved " << c.Host << " / " << c.IP;
        } catch (const EReflectorException& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
        EXPECT_EQ(ReadFile(Set.FileName()), saved) << c.Message;
    }
}

TEST_F(ReflectorsTest, ValuesWithIniPunctuationComeBackUnchanged) {
    // Characters refused in names are allowed in values, since a value runs from the first "=" to
    // the end of its line: "h=[B]" must not be split again, and "[B]" or ";x" must not start a
    // section or comment. The last host begins with a no-break space (C2 A0), which must not be
    // trimmed like a blank.
    const TStringList hosts = {"h=[B]", "[B]", ";x", "a]b=c", "K\xC3\xB6ln.example", "\xC2\xA0nbsp"};
    for (const std::string& host : hosts) {
        EXPECT_EQ(SettingsValueError("A", MappedHostField, host), "") << host;
        // Built in two steps: "R" + std::to_string(...) trips a false -Wrestrict of g++ 12.
        std::string name = std::to_string(Set.Settings().size());
        // Gives R0, R1 and so on, from the number of entries already in the set.
        name.insert(name.begin(), 'R');
        Add(name, 3000).SetMappedHost(host);
    }
    Set.SaveSettings();
    TReflectors back;
    back.LoadSettings();
    ASSERT_EQ(back.Settings().size(), hosts.size());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        EXPECT_EQ(back.Settings()[i]->MappedHost(), hosts[i]);
}

TEST_F(ReflectorsTest, EveryNameSavedComesBackUnchangedAndAlone) {
    // Names that come close to a rule without breaking it. "Web.Bindingsx" and "Web.Bindings.x"
    // stand beside "Web" but are not named like its binding sections, which end in a number. One
    // name has exactly the longest length allowed. The literal before "break" is split because "b"
    // is a hex digit and would otherwise become part of the escape \xA0.
    const TStringList names = {"K\xC3\xB6ln",
                               "A[B",
                               "x;y",
                               "Web.Bindingsx",
                               "Web.Bindings.x",
                               "Web",
                               "Reflectors2",
                               "Non\xC2\xA0"
                               "break\xC2\xA0",
                               "#hash",
                               "\xC2\xA0"
                               "lead",
                               std::string(MaxReflectorNameLength, 'n'),
                               "Name with  inner  blanks"};
    for (const std::string& name : names) {
        // Checks each name by itself, with no others beside it. Clashes within the whole list are
        // left to SaveSettings.
        EXPECT_EQ(ReflectorNameError(name, {}), "") << name;
        Add(name, 3000);
    }
    Set.SaveSettings();
    TReflectors back;
    back.LoadSettings();
    ASSERT_EQ(back.Settings().size(), Set.Settings().size());
    for (std::size_t i = 0; i < back.Settings().size(); ++i) {
        EXPECT_EQ(back.Settings()[i]->ReflectorName(), Set.Settings()[i]->ReflectorName());
        // Exactly one binding each: "Web" must not pick up sections of the names that begin with
        // "Web.Bindings".
        ASSERT_EQ(back.Settings()[i]->Bindings().size(), 1u) << back.Settings()[i]->ReflectorName();
        EXPECT_EQ(back.Settings()[i]->Bindings()[0]->Port(), 3000);
    }
}

// The check takes the name being edited first and the other names apart from it, so a clash is
// always told from the side of the edited name. An empty result means the name is accepted.
TEST(ReflectorNames, TheEditorsCheckOfOneNameBesideTheOthers) {
    struct Case {
        const char* Name;
        TStringList Others;
        std::string Message;
    };
    // "Web.Bindings" is refused only beside "Web"; next to "Mail" it is an ordinary name. A lone
    // tab is reported as no name at all rather than as a control character, so the check for blank
    // names comes first.
    const Case cases[] = {
        {"Web", {}, ""},
        {"Web", {"Mail", "Web2"}, ""},
        {"Web", {"Mail", "wEB"}, Refused("Web", Used)},
        {"Web",
         {"Web.Bindings.0"},
         Refused("Web",
                 "collides with reflector \"Web.Bindings.0\", named like one of its binding sections")},
        {"Web.BINDINGS",
         {"web"},
         Refused("Web.BINDINGS", "collides with the binding sections of reflector \"web\"")},
        {"Web.Bindings", {"Mail"}, ""},
        {"Reflectors", {}, Refused("Reflectors", "is reserved for the list of reflectors")},
        {"", {}, "Name has not been specified"},
        {"\t", {}, "Name has not been specified"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReflectorNameError(c.Name, c.Others), c.Message) << c.Name;
}

TEST_F(ReflectorsTest, AFileWithBrokenNamesLoadsTheGoodOnesAndNoPhantom) {
    // What the settings file held when such names were still saved.
    WriteFile(Set.FileName(),
              "[Reflectors]\nGood1=\n[Test=\n;Comment=\nReflectors=\nEnabled=1\nType=1\nMappedPort=9001\n"
              "MappedHost=reflected.example\nGood2=\nA=\nA.Bindings=\n\n"
              "[Good1]\nMappedPort=1\n\n[[Test]\nEnabled=0\nMappedPort=2\n\n[;Comment]\nMappedPort=3\n\n"
              "[Good2]\nMappedPort=4\n\n[A]\nMappedPort=5\n\n"
              "[A.Bindings]\nA.Bindings.0=\nEnabled=0\nType=0\nMappedPort=6\nMappedHost=inner.example\n\n"
              "[A.Bindings.0]\nIP=127.0.0.1\nPort=7\n");
    Set.LoadSettings();
    std::vector<std::pair<std::string, std::int32_t>> loaded;
    for (const auto& settings : Set.Settings())
        loaded.emplace_back(settings->ReflectorName(), settings->MappedPort());
    // ";Comment=" in the list is read as a comment and yields no entry. The reflector called
    // "Reflectors" has its values in the list section itself, so Enabled, Type, MappedPort and
    // MappedHost there belong to it and must not turn into reflectors. "[Test" finds its values
    // under the header "[[Test]".
    EXPECT_EQ(
        loaded,
        (std::vector<std::pair<std::string, std::int32_t>>{
            {"Good1", 1}, {"[Test", 2}, {"Reflectors", 9001}, {"Good2", 4}, {"A", 5}, {"A.Bindings", 6}}));
    ASSERT_EQ(Set.Settings().size(), 6u);
    EXPECT_FALSE(Set.Settings()[1]->Enabled());
    EXPECT_EQ(Set.Settings()[2]->ReflectorType(), refUDP);
    EXPECT_EQ(Set.Settings()[2]->MappedHost(), "reflected.example");
    // [A.Bindings] serves two purposes here: it lists the bindings of "A" and holds the values of
    // the reflector "A.Bindings". Only its key "A.Bindings.0" names a binding.
    ASSERT_EQ(Set.Settings()[4]->Bindings().size(), 1u); // not the four keys of "A.Bindings"
    EXPECT_EQ(Set.Settings()[4]->Bindings()[0]->Port(), 7);
    EXPECT_EQ(Set.Settings()[5]->MappedHost(), "inner.example");
    EXPECT_TRUE(Set.Settings()[5]->Bindings().empty());

    // Saving such a set is refused until the names are mended.
    const std::string before = ReadFile(Set.FileName());
    EXPECT_THROW(Set.SaveSettings(), EReflectorException);
    EXPECT_EQ(ReadFile(Set.FileName()), before);
}

TEST_F(ReflectorsTest, SavingAnEmptySetDeletesTheFileAndWritesNothing) {
    // With no entries and no file yet, the save has nothing to delete and must not throw.
    Set.SaveSettings();
    EXPECT_FALSE(FileExists(Set.FileName()));
    Add("Web", 1000);
    Set.SaveSettings();
    ASSERT_TRUE(FileExists(Set.FileName()));
    Set.Settings().clear();
    Set.SaveSettings();
    EXPECT_FALSE(FileExists(Set.FileName()));
    Set.LoadSettings();
    EXPECT_TRUE(Set.Settings().empty());
}

#ifndef _WIN32
TEST_F(ReflectorsTest, SavingKeepsTheFilesModeOwnerAndLink) {
    // reflectors.ini as an administrator may set it up: a link to a file
    // elsewhere, readable by a group only.
    const std::string real = Data.File("reflectors-real.ini");
    Add("Web", 1000);
    // Written straight to its real place. The default name stays free, which symlink needs, as it
    // fails on a path that exists.
    Set.SaveSettings(real);
    ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    // Root can give the file away, so it uses ids unlike its own. Other users can only name
    // themselves, which changes nothing; that is why the owner is checked for root alone.
    ASSERT_EQ(::chown(real.c_str(), root ? 4321 : ::geteuid(), root ? 8765 : ::getegid()), 0);
    ASSERT_EQ(::symlink(real.c_str(), Set.FileName().c_str()), 0);
    Add("Mail", 2000);
    Set.SaveSettings();
    // The word struct is needed because the function stat hides the type of the same name.
    struct stat link {
    }, file{};
    // lstat looks at the link itself, while stat follows it to the file. A save that put a new
    // file under the link's name would fail the S_ISLNK check.
    ASSERT_EQ(::lstat(Set.FileName().c_str(), &link), 0);
    ASSERT_EQ(::stat(real.c_str(), &file), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
    // The mask removes the file type and leaves the permission bits together with the set-id and
    // sticky bits.
    EXPECT_EQ(file.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(file.st_uid, 4321u);
        EXPECT_EQ(file.st_gid, 8765u);
    }
    EXPECT_NE(ReadFile(real).find("Mail="), std::string::npos);

    // An empty set deletes the file the link leads to; the link stays.
    Set.Settings().clear();
    Set.SaveSettings();
    EXPECT_FALSE(FileExists(real));
    ASSERT_EQ(::lstat(Set.FileName().c_str(), &link), 0);
    EXPECT_TRUE(S_ISLNK(link.st_mode));
}
#endif

TEST_F(ReflectorsTest, AnAbortedStartEndsTheLoadAndTheStartAfterIt) {
    Add("First", 0);
    Add("Second", 0);
    Set.SaveSettings();
    // The request is made while nothing runs and stays pending. LoadSettings obeys it without
    // using it up, so the Start that follows is ended as well.
    Set.AbortStart();
    Set.LoadSettings();
    EXPECT_TRUE(Set.Settings().empty());
    EXPECT_FALSE(Set.Start());
    EXPECT_EQ(Set.RunCount(), 0);
    // The start took the request: the next load and start run whole.
    Set.LoadSettings();
    EXPECT_EQ(Set.Settings().size(), 2u);
    EXPECT_TRUE(Set.Start());
    EXPECT_EQ(Set.RunCount(), 2);
    Set.AbortStart();
    // A pending request does not leave the old reflectors running: both are stopped and none takes
    // their place.
    EXPECT_FALSE(Set.Start());
    EXPECT_EQ(Set.RunCount(), 0);
}

namespace {

// Matches the exact spelling, unlike Running. The set owns the entry, so the pointer must not be
// kept across a load or reload. Callers here use the result unchecked and so must ask for a name
// that is in the list.
TReflectorSettings* Find(TReflectors& ASet, const std::string& AName) {
    for (const auto& settings : ASet.Settings())
        if (settings->ReflectorName() == AName)
            return settings.get();
    return nullptr;
}

// The running reflector of that name (any letter case), or null.
const TReflector* Running(const TReflectors& ASet, const std::string& AName) {
    // Tests keep the pointer found here and compare it after a reload: the same address means the
    // reflector ran on and was not made anew.
    for (const auto& reflector : ASet.Reflectors())
        if (SameTextAscii(reflector->Status().Name, AName))
            return reflector.get();
    return nullptr;
}

// Puts a blank after each result, the last one too, so the expected texts end in a blank.
std::string Actions(const std::vector<TReloadResult>& AResults) {
    std::string text;
    for (const TReloadResult& result : AResults)
        text += result.Name + "=" + ReloadActionText(result.Action) + " ";
    return text;
}

} // namespace

// The entries stand at fixed places that later lines rely on: Same 0, Target 1, Wild 2, lower 3,
// Off 4, Gone 5, Blocked 6, StillOff 7. At first six run, all but Blocked, whose port is held, and
// StillOff.
TEST_F(ReflectorsTest, AReloadMatchesByNameAndTouchesOnlyWhatChanged) {
    TTestSocket holder = Listen();
    const std::uint16_t wildPort = UnusedPort(), wildPortNext = UnusedPort();
    Add("Same", 0);
    Add("Target", 0);
    Add("Wild", 0).Bindings().clear();
    Find(Set, "Wild")->SetMappedPort(wildPort);
    Add("lower", 0);
    Add("Off", 0);
    Add("Gone", 0);
    Add("Blocked", holder.LocalPort());
    Add("StillOff", 0, false);
    Set.SaveSettings();
    Set.LoadSettings();
    ASSERT_TRUE(Set.Start());
    ASSERT_EQ(Set.RunCount(), 6);
    const TReflector* same = Running(Set, "Same");
    const TReflector* target = Running(Set, "Target");

    // An unchanged file changes nothing.
    holder.Close();
    std::vector<TReloadResult> results = Set.Reload();
    EXPECT_EQ(Actions(results),
              "Same=unchanged Target=unchanged Wild=unchanged lower=unchanged Off=unchanged "
              "Gone=unchanged Blocked=started StillOff=disabled ")
        << "a reflector that failed before is started when it can";

    Find(Set, "Target")->SetMappedPort(Find(Set, "Target")->MappedPort() + 1);
    Find(Set, "Target")->SetMappedHost("localhost");
    // Without bindings the mapped port is also where it listens.
    Find(Set, "Wild")->SetMappedPort(wildPortNext);
    // Names match in any letter case, so this is the same reflector, but its log file and status
    // carry the name, and it is restarted to take on the new spelling.
    Find(Set, "lower")->SetReflectorName("LOWER");
    Find(Set, "Off")->SetEnabled(false);
    Set.Settings().erase(Set.Settings().begin() + 5); // Gone
    Add("New", 0);
    // The edits are already in the set's entries, so Reload can find them only by comparing the
    // file with what each reflector was started with.
    Set.SaveSettings();
    std::vector<std::string> failed;
    Set.SetOnStartFailed([&](const TReflectorSettings& ASettings, const std::string&) {
        failed.push_back(ASettings.ReflectorName());
    });
    results = Set.Reload();
    // Results follow the order of the file, and a reflector no longer in it comes last.
    EXPECT_EQ(Actions(results), "Same=unchanged Target=mapped host changed Wild=restarted LOWER=restarted "
                                "Off=stopped Blocked=unchanged StillOff=disabled New=started Gone=stopped ");
    EXPECT_EQ(results[1].Detail, "localhost:" + std::to_string(Backend.LocalPort() + 1));
    EXPECT_TRUE(failed.empty());
    // The same objects run on where nothing but the destination changed.
    EXPECT_EQ(Running(Set, "Same"), same);
    EXPECT_EQ(Running(Set, "Target"), target);
    EXPECT_TRUE(FileExists(DataFolder() + "log" + platform::PathDelimiter() + "LOWER.log"));
    EXPECT_EQ(Running(Set, "LOWER")->Status().Name, "LOWER");
    EXPECT_EQ(Running(Set, "Off"), nullptr);
    EXPECT_EQ(Running(Set, "Gone"), nullptr);
    // Seven ran after the first reload; "Off" and "Gone" stopped and "New" started, which makes
    // six.
    EXPECT_EQ(Set.RunCount(), 6);
    EXPECT_EQ(Running(Set, "Target")->MappedPortTCP()->MappedHost(), "localhost");
    EXPECT_EQ(Running(Set, "Wild")->MappedPortTCP()->Bindings()[0].Port(), wildPortNext);
    // The set's settings are the file's now, in its order.
    ASSERT_EQ(Set.Settings().size(), 8u);
    EXPECT_EQ(Set.Settings()[3]->ReflectorName(), "LOWER");
    std::vector<std::string> statusNames;
    for (const TReflectorStatus& status : Set.Status())
        statusNames.push_back(status.Name);
    // Disabled entries have no status, so "Off" and "StillOff" do not appear although the settings
    // still hold them.
    EXPECT_EQ(statusNames, (std::vector<std::string>{"Same", "Target", "Wild", "LOWER", "Blocked", "New"}));
}

// A reflector whose new binding takes in its old one goes first, so the new
// one can bind: every IPv6 address takes in ::1, as every IPv4 address takes
// in 127.0.0.1.
TEST_F(ReflectorsTest, AReloadStopsFirstWhatAnyAddressOfItsFamilyTakesIn) {
    if (!HasIPv6Loopback())
        GTEST_SKIP() << "this machine has no IPv6 loopback";
    const std::uint16_t port = UnusedPort();
    Add("Six", port).Bindings()[0]->SetIP("::1");
    Add("Four", port).Bindings()[0]->SetIP("0.0.0.0");
    Set.SaveSettings();
    Set.LoadSettings();
    ASSERT_TRUE(Set.Start());
    ASSERT_EQ(Set.RunCount(), 2);
    // One binding grows and the other shrinks, on the same port. In both directions the old and
    // new addresses overlap, so the new socket cannot bind while the old one listens.
    Find(Set, "Six")->Bindings()[0]->SetIP("::");
    Find(Set, "Four")->Bindings()[0]->SetIP("127.0.0.1");
    Set.SaveSettings();
    const std::vector<TReloadResult> results = Set.Reload();
    EXPECT_EQ(Actions(results), "Six=restarted Four=restarted ") << results[0].Detail << results[1].Detail;
    // Connecting to both shows that they really listen, beyond what the results claim.
    EXPECT_TRUE(ConnectToAddress(AddressOf("::1", port)).Valid());
    EXPECT_TRUE(ConnectTo(port).Valid());
}

TEST_F(ReflectorsTest, AChangeThatCannotStartLeavesTheReflectorRunningAsItWas) {
    TTestSocket holder = Listen();
    Add("Moved", 0);
    Add("Other", 0);
    Set.SaveSettings();
    Set.LoadSettings();
    ASSERT_TRUE(Set.Start());
    const TReflector* moved = Running(Set, "Moved");
    // The entry asked for port 0, so the number the system chose must be read from the running
    // reflector.
    const std::uint16_t port = moved->MappedPortTCP()->Bindings()[0].Port();
    // The new port is held by another socket. The old binding must not be given up for one that
    // cannot be had.
    Find(Set, "Moved")->Bindings()[0]->SetPort(holder.LocalPort());
    Add("Blocked", holder.LocalPort());
    Set.SaveSettings();
    const std::vector<TReloadResult> results = Set.Reload();
    EXPECT_EQ(Actions(results), "Moved=failed Other=unchanged Blocked=failed ");
    EXPECT_NE(results[0].Detail.find("; it runs on with its previous settings"), std::string::npos)
        << results[0].Detail;
    EXPECT_EQ(Running(Set, "Moved"), moved);
    EXPECT_TRUE(ConnectTo(port).Valid());
    // The status shows it running, and the new one that failed.
    const std::vector<TReflectorStatus> status = Set.Status();
    ASSERT_EQ(status.size(), 3u);
    EXPECT_TRUE(status[0].Running);
    EXPECT_EQ(status[2].Name, "Blocked");
    EXPECT_FALSE(status[2].Running);
    // The next reload tries again.
    holder.Close();
    // The port is free now and entries are handled in file order: "Moved" takes it first, so
    // "Blocked" finds it in use again and still fails.
    EXPECT_EQ(Actions(Set.Reload()), "Moved=restarted Other=unchanged Blocked=failed ");
}

TEST_F(ReflectorsTest, AReloadOfAFileThatDoesNotLoadChangesNothing) {
    Add("Web", 0);
    Set.SaveSettings();
    Set.LoadSettings();
    ASSERT_TRUE(Set.Start());
    const TReflector* web = Running(Set, "Web");
    // LoadSettings would keep "Web" in the first case and give an empty set in the second. Reload
    // throws in both and leaves entries and reflectors alone, so a deleted file does not stop what
    // runs.
    const struct {
        const char* Settings; // null: no file
        const char* Error;
    } cases[] = {
        {"[Reflectors]\nWeb=\n=\nNew=\n", "Name has not been specified"},
        {nullptr, "The file does not exist"},
    };
    for (const auto& c : cases) {
        if (c.Settings)
            WriteFile(Set.FileName(), c.Settings);
        else
            platform::RemoveFile(Set.FileName());
        try {
            Set.Reload();
            ADD_FAILURE() << c.Error;
        } catch (const EReflectorException& e) {
            EXPECT_STREQ(e.what(), c.Error);
        }
        EXPECT_EQ(Set.RunCount(), 1);
        EXPECT_EQ(Running(Set, "Web"), web);
        ASSERT_EQ(Set.Settings().size(), 1u);
        EXPECT_EQ(Set.Settings()[0]->ReflectorName(), "Web");
    }
}

TEST(ReflectorSettingsCompare, EveryValueTheFileHoldsCounts) {
    // Makes a fresh, equal entry on each call, so a change applied to one does not add to the
    // next.
    auto make = [] {
        auto settings = std::make_unique<TReflectorSettings>();
        settings->SetReflectorName("A");
        settings->SetMappedPort(80);
        settings->AddBindings("127.0.0.1", 8080);
        return settings;
    };
    const auto base = make();
    // Each function changes one value. The first changes only the letter case of the name, which
    // still counts as a difference here although a reload matches names in any case.
    const std::function<void(TReflectorSettings&)> changes[] = {
        [](TReflectorSettings& S) { S.SetReflectorName("a"); },
        [](TReflectorSettings& S) { S.SetEnabled(false); },
        [](TReflectorSettings& S) { S.SetReflectorType(refUDP); },
        [](TReflectorSettings& S) { S.SetMappedHost("other"); },
        [](TReflectorSettings& S) { S.SetMappedPort(81); },
        [](TReflectorSettings& S) { S.Bindings()[0]->SetIP("127.0.0.2"); },
        [](TReflectorSettings& S) { S.Bindings()[0]->SetPort(8081); },
        [](TReflectorSettings& S) { S.AddBindings("127.0.0.1", 8082); },
    };
    EXPECT_TRUE(SameSettings(*base, *make()));
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        const auto changed = make();
        changes[i](*changed);
        EXPECT_FALSE(SameSettings(*base, *changed)) << i;
        // The copy is compared with the changed entry rather than the base, so a value that
        // CopySettings failed to carry over would show up here.
        const auto copy = CopySettings(*changed);
        ASSERT_TRUE(copy) << i;
        EXPECT_TRUE(SameSettings(*changed, *copy)) << i;
    }
    // What the file cannot carry is never the same, not even as itself.
    base->SetMappedHost("a\tb");
    EXPECT_FALSE(SameSettings(*base, *base));
    // An entry with such a value yields null instead of a partial copy, so callers have to test
    // the result.
    EXPECT_EQ(CopySettings(*base), nullptr);
}

TEST_F(ReflectorsTest, AReloadSendsLaterDatagramsToTheNewDestination) {
    TTestSocket oldTarget = UdpSocket(), newTarget = UdpSocket();
    // Opened only to learn a free UDP port, then closed so that the reflector can bind that
    // number.
    TTestSocket probe = UdpSocket();
    const std::uint16_t port = probe.LocalPort();
    probe.Close();
    // Used only until LoadSettings, which replaces the entries; after that the test goes through
    // Find.
    TReflectorSettings& dns = Add("Dns", port);
    dns.SetReflectorType(refUDP);
    dns.SetMappedPort(oldTarget.LocalPort());
    Set.SaveSettings();
    Set.LoadSettings();
    ASSERT_TRUE(Set.Start());
    const TReflector* reflector = Running(Set, "Dns");
    TTestSocket client = UdpSocket();
    // One exchange each way, through the reflector to ATarget.
    auto exchange = [&](const TTestSocket& ATarget, const std::string& AText) {
        std::string request, answer;
        platform::TSocketAddress from, answerFrom;
        if (!SendDatagram(client, AText, port) || !ReceiveDatagram(ATarget, request, from) ||
            request != AText || !SendDatagram(ATarget, "re:" + AText, from.Port) ||
            !ReceiveDatagram(client, answer, answerFrom))
            return false;
        return answer == "re:" + AText;
    };
    ASSERT_TRUE(exchange(oldTarget, "one"));
    Find(Set, "Dns")->SetMappedPort(newTarget.LocalPort());
    Set.SaveSettings();
    EXPECT_EQ(Actions(Set.Reload()), "Dns=mapped host changed ");
    EXPECT_EQ(Running(Set, "Dns"), reflector);
    // Uses the same client socket as before the reload, so its datagrams must not keep going to
    // the old target.
    EXPECT_TRUE(exchange(newTarget, "two"));
    // Two requests and two answers passed through, so the count covers requests only. It also goes
    // on across the reload, because the reflector is the same object.
    EXPECT_EQ(Running(Set, "Dns")->Status().Datagrams, 2u);
}

// The client keys are part of the entry: a reload that changes only one
// reflector's list or limit restarts that one, with it in force, and leaves
// the others running as they were. A list that cannot be read fails only its
// own reflector.
TEST_F(ReflectorsTest, AReloadChangingOnlyTheClientKeysRestartsJustThatReflector) {
    Add("Open", 0);
    Add("Guarded", 0);
    Add("Limited", 0);
    Set.SaveSettings();
    Set.LoadSettings();
    ASSERT_TRUE(Set.Start());
    const TReflector* open = Running(Set, "Open");
    Find(Set, "Guarded")->SetAllowedClients("10.0.0.0/8");
    Find(Set, "Limited")->SetMaxConnections(5);
    Set.SaveSettings();
    EXPECT_EQ(Actions(Set.Reload()), "Open=unchanged Guarded=restarted Limited=restarted ");
    EXPECT_EQ(Running(Set, "Open"), open);
    ASSERT_NE(Running(Set, "Guarded"), nullptr);
    EXPECT_FALSE(Running(Set, "Guarded")->MappedPortTCP()->AllowedClients()->Allows(AddressOf("127.0.0.1")));
    EXPECT_EQ(Running(Set, "Limited")->MappedPortTCP()->MaxConnections(), 5);

    // Written by hand, the file's list cannot be read: that reflector alone fails.
    const std::string text = ReadFile(Set.FileName());
    // Edits the text of the file directly, adding "10.1", which is not a full address. If the
    // pattern did not match, the file would stay as it was and the reload would report "Guarded"
    // as unchanged.
    WriteFile(Set.FileName(), std::regex_replace(text, std::regex("AllowedClients=10\\.0\\.0\\.0/8"),
                                                 "AllowedClients=10.0.0.0/8 10.1"));
    std::vector<std::string> failed;
    Set.SetOnStartFailed([&](const TReflectorSettings& ASettings, const std::string& AError) {
        failed.push_back(ASettings.ReflectorName() + ": " + AError);
    });
    EXPECT_EQ(Actions(Set.Reload()), "Open=unchanged Guarded=failed Limited=unchanged ");
    EXPECT_EQ(failed,
              (std::vector<std::string>{"Guarded: The allowed clients of reflector \"Guarded\" cannot be "
                                        "read: \"10.1\" is not an IPv4 or IPv6 address or range"}));
    // Unlike a reflector whose new binding is taken, this one does not run on with its previous
    // settings: it is stopped, and the old list is no longer served.
    EXPECT_EQ(Running(Set, "Guarded"), nullptr);
    EXPECT_EQ(Set.RunCount(), 2);
}
