/*
 * Checks how a reflector's settings travel between an object and an INI file: defaults, odd or
 * absent values, the bytes a save leaves, and refusals made before anything is written. Read tests
 * put a small text into a temporary folder, load it under a reflector name and compare the
 * getters. Save tests go through TIniFile and compare either the file's bytes or the object's
 * text. The name has to be set before a load or save, because it picks the section to use and a
 * blank one is refused.
 */
#include "TestSupport.h"
#include "engine/IniFileU.h"
#include "engine/ReflectorsU.h"

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// Reads reflector AName from a file holding AContent.
std::unique_ptr<TReflectorSettings> ReadReflector(const std::string& AContent, const std::string& AName) {
    // The folder and the TIniFile end with this call, so the settings that are returned have to
    // stand on their own, without the file they came from.
    TTempFolder folder;
    WriteFile(folder.File("r.ini"), AContent);
    TIniFile ini(folder.File("r.ini"));
    auto settings = std::make_unique<TReflectorSettings>();
    // Set before the load: the name selects the section, here [AName], and a blank name would make
    // LoadFromIni throw.
    settings->SetReflectorName(AName);
    settings->LoadFromIni(ini);
    return settings;
}

// Puts a line break after each entry, the last one too. Adding one more break between two blocks
// therefore gives the empty line that separates sections in a saved file.
std::string Lines(std::initializer_list<const char*> ALines) {
    std::string text;
    for (const char* line : ALines)
        text += std::string(line) + LineBreak();
    return text;
}

} // namespace

// The host of a new object is "localhost", while a load from a section without MappedHost gives an
// empty host; ReadDefaultsOfAMissingKey pins that other half.
TEST(ReflectorSettings, NewObjectDefaults) {
    TReflectorSettings settings;
    EXPECT_TRUE(settings.Enabled());
    EXPECT_EQ(settings.ReflectorName(), "");
    EXPECT_EQ(settings.ReflectorType(), refTCP);
    EXPECT_EQ(settings.MappedHost(), "localhost");
    EXPECT_EQ(settings.MappedPort(), 0);
    EXPECT_TRUE(settings.Bindings().empty());
}

// Each property is first moved off its default, so one that the reset forgot would show. The name
// is the single value the argument decides about: true keeps "Web", false clears it.
TEST(ReflectorSettings, ResetDefaultsKeepsNameOnlyWhenAsked) {
    TReflectorSettings settings;
    settings.SetReflectorName("Web");
    settings.SetEnabled(false);
    settings.SetReflectorType(refUDP);
    settings.SetMappedHost("h");
    settings.SetMappedPort(9);
    settings.AddBindings("1.2.3.4", 5);
    settings.SetUDPSessions(true);
    settings.SetUDPIdleTimeout(7);
    settings.ResetDefaults(true);
    EXPECT_FALSE(settings.UDPSessions());
    EXPECT_EQ(settings.UDPIdleTimeout(), 120);
    EXPECT_EQ(settings.ReflectorName(), "Web");
    EXPECT_TRUE(settings.Enabled());
    EXPECT_EQ(settings.ReflectorType(), refTCP);
    EXPECT_EQ(settings.MappedHost(), "localhost");
    EXPECT_EQ(settings.MappedPort(), 0);
    EXPECT_TRUE(settings.Bindings().empty());
    settings.ResetDefaults(false);
    EXPECT_EQ(settings.ReflectorName(), "");
}

TEST(ReflectorSettings, ReadDefaultsOfAMissingKey) {
    const auto s =
        ReadReflector("[Reflectors]\nR=\n[R]\nMappedPort=8080\n[R.Bindings]\nR.Bindings.0=\n"
                      "R.Bindings.1=\nGhost=\n[R.Bindings.0]\nIP=10.0.0.1\n[R.Bindings.1]\nPort=99\n",
                      "R");
    EXPECT_TRUE(s->Enabled());
    EXPECT_EQ(s->ReflectorType(), refTCP);
    EXPECT_EQ(s->MappedHost(), ""); // not "localhost"
    ASSERT_EQ(s->Bindings().size(), 3u);
    EXPECT_EQ(s->Bindings()[0]->IP(), "10.0.0.1");
    EXPECT_EQ(s->Bindings()[0]->Port(), 8080); // no Port: the destination port
    EXPECT_EQ(s->Bindings()[1]->IP(), "0.0.0.0");
    EXPECT_EQ(s->Bindings()[1]->Port(), 99);
    EXPECT_EQ(s->Bindings()[2]->IP(), "0.0.0.0"); // a section that does not exist
    EXPECT_EQ(s->Bindings()[2]->Port(), 8080);
}

// Each row sets one key and expects the other two at their defaults. Any number but 0 enables, and
// text that is no number falls back to the default. Type keeps its low byte: 256 becomes 0 (TCP),
// 257 becomes 1 (UDP), and 2 stays 2. Ports may be hexadecimal and keep their full 32 bits, so
// 70000 and -1 come through uncut.
TEST(ReflectorSettings, ValueReadingTable) {
    struct Case {
        const char* Key;
        const char* Value;
        bool Enabled;
        // An int and not the enum, since the table also expects 2, which is neither refTCP nor
        // refUDP.
        int Type;
        std::int32_t Port;
    };
    const Case cases[] = {
        {"Enabled", "2", true, 0, 0},
        {"Enabled", "-1", true, 0, 0},
        {"Enabled", "0", false, 0, 0},
        {"Enabled", "yes", true, 0, 0},
        {"Enabled", "", true, 0, 0},
        {"Type", "1", true, refUDP, 0},
        {"Type", "256", true, refTCP, 0},
        {"Type", "2", true, 2, 0},
        {"Type", "257", true, refUDP, 0},
        {"MappedPort", "0x1F90", true, 0, 8080},
        {"MappedPort", "$1F90", true, 0, 8080},
        {"MappedPort", "80a", true, 0, 0},
        {"MappedPort", "70000", true, 0, 70000},
        {"MappedPort", "-1", true, 0, -1},
    };
    for (const Case& c : cases) {
        // The text has no [Reflectors] list: loading one reflector needs its own section alone.
        const auto s = ReadReflector(std::string("[R]\n") + c.Key + "=" + c.Value + "\n", "R");
        EXPECT_EQ(s->Enabled(), c.Enabled) << c.Key << "=" << c.Value;
        EXPECT_EQ(s->ReflectorType(), c.Type) << c.Key << "=" << c.Value;
        EXPECT_EQ(s->MappedPort(), c.Port) << c.Key << "=" << c.Value;
    }
}

// Pins order, spacing and key set of the file. Out-of-range numbers are saved as they are, B
// without bindings gets no [B.Bindings] section, and session and client keys at their defaults are
// not written.
TEST(ReflectorSettings, SavedLayoutOfTwoReflectorsByteForByte) {
    TTempFolder folder;
    const std::string file = folder.File("r.ini");
    TReflectorSettings a, b;
    a.SetReflectorName("A");
    a.SetMappedHost("backend.example");
    a.SetMappedPort(70000);
    a.AddBindings("0.0.0.0", 80);
    a.AddBindings("127.0.0.1", -1);
    b.SetReflectorName("B");
    b.SetEnabled(false);
    b.SetReflectorType(static_cast<TReflectorType>(2));
    {
        // The inner scope ends the TIniFile before ReadFile looks at the disk.
        TIniFile ini(file, false);
        a.SaveToIni(ini);
        b.SaveToIni(ini);
    }
    const std::string br = LineBreak();
    const std::string expected =
        Lines({"[Reflectors]", "A=", "B="}) + br +
        Lines({"[A]", "Enabled=1", "Type=0", "MappedPort=70000", "MappedHost=backend.example"}) + br +
        Lines({"[A.Bindings]", "A.Bindings.0=", "A.Bindings.1="}) + br +
        Lines({"[A.Bindings.0]", "IP=0.0.0.0", "Port=80"}) + br +
        Lines({"[A.Bindings.1]", "IP=127.0.0.1", "Port=-1"}) + br +
        Lines({"[B]", "Enabled=0", "Type=2", "MappedPort=0", "MappedHost=localhost"});
    // The last section ends with a single line break; the empty lines stand between sections, not
    // after the final one.
    EXPECT_EQ(ReadFile(file), expected);

    // Read back: the same values, and saving again gives the same bytes.
    TIniFile ini(file);
    TReflectorSettings a2, b2;
    a2.SetReflectorName("A");
    b2.SetReflectorName("B");
    a2.LoadFromIni(ini);
    a2.LoadFromIni(ini); // reading twice does not duplicate bindings
    b2.LoadFromIni(ini);
    ASSERT_EQ(a2.Bindings().size(), 2u);
    EXPECT_EQ(a2.Bindings()[1]->Port(), -1);
    EXPECT_EQ(a2.MappedPort(), 70000);
    EXPECT_EQ(b2.ReflectorType(), 2);
    EXPECT_TRUE(b2.Bindings().empty());
    {
        TIniFile again(folder.File("again.ini"), false);
        a2.SaveToIni(again);
        b2.SaveToIni(again);
    }
    EXPECT_EQ(ReadFile(folder.File("again.ini")), expected);
}

// Both saves go through one TIniFile, so the second has to delete the [A.Bindings] section that
// the first one made. Merely writing nothing would leave the old list for the next load to pick
// up.
TEST(ReflectorSettings, ResavingWithoutBindingsRemovesTheBindingsList) {
    TTempFolder folder;
    const std::string file = folder.File("r.ini");
    TReflectorSettings s;
    s.SetReflectorName("A");
    s.AddBindings("0.0.0.0", 1);
    TIniFile ini(file, false);
    s.SaveToIni(ini);
    s.Bindings().clear();
    s.SaveToIni(ini);
    EXPECT_FALSE(ini.SectionExists("A.Bindings"));
    TReflectorSettings back;
    // The stale binding shows that a load replaces the list and does not add to it. The name is
    // given in the other case than the one saved.
    back.SetReflectorName("a");
    back.AddBindings("stale", 0);
    back.LoadFromIni(ini);
    EXPECT_TRUE(back.Bindings().empty());
}

// Section and key names match without regard to case. The list keeps the first spelling, "web",
// and the later save overwrites the values, so the port is 2 and not 1.
TEST(ReflectorSettings, NamesDifferingInCaseShareOneSection) {
    TTempFolder folder;
    TIniFile ini(folder.File("r.ini"), false);
    TReflectorSettings lower, upper;
    lower.SetReflectorName("web");
    lower.SetMappedPort(1);
    upper.SetReflectorName("WEB");
    upper.SetMappedPort(2);
    lower.SaveToIni(ini);
    upper.SaveToIni(ini);
    TStringList names;
    ini.ReadSection("Reflectors", names);
    EXPECT_EQ(names, (TStringList{"web"}));
    EXPECT_EQ(ini.ReadInteger("web", "MappedPort", 0), 2);
}

// A name made of blanks and tabs counts as no name. Both refusals must leave the INI text empty,
// which is checked once after the two rounds.
TEST(ReflectorSettings, BlankNameIsRefusedBothWays) {
    TTempFolder folder;
    TIniFile ini(folder.File("r.ini"), false);
    for (const char* name : {"", " \t "}) {
        TReflectorSettings s;
        s.SetReflectorName(name);
        s.SetMappedPort(5);
        // Caught by hand and not with EXPECT_THROW because the message is compared too.
        try {
            s.SaveToIni(ini);
            FAIL() << "saved a blank name";
        } catch (const EReflectorException& e) {
            EXPECT_STREQ(e.what(), "Name has not been specified");
        }
        // LoadFromIni resets to defaults before it looks at the name, so the port of 5 is gone
        // even though the call throws.
        EXPECT_THROW(s.LoadFromIni(ini), EReflectorException);
        EXPECT_EQ(s.MappedPort(), 0); // defaults of the reset step stay
    }
    EXPECT_EQ(ini.Text(), "");
}

// Keys match in any case and numbers may be hexadecimal: 0x3C is 60. Reading does not judge the
// range, so 0 and 100000 arrive unchanged; UDPIdleTimeoutError is what tells good from bad.
TEST(ReflectorSettings, SessionKeysReadTable) {
    struct Case {
        const char* Lines;
        bool Sessions;
        std::int32_t IdleTimeout;
    };
    const Case cases[] = {
        {"", false, 120}, // a file from before the keys
        {"UDPSessions=1\n", true, 120},
        {"udpsessions=1\nudpidletimeout=30\n", true, 30},
        {"UDPSessions=0\nUDPIdleTimeout=0x3C\n", false, 60},
        {"UDPSessions=yes\nUDPIdleTimeout=later\n", false, 120}, // not numbers: the defaults
        {"UDPIdleTimeout=0\n", false, 0},                         // out of range, but kept
        {"UDPIdleTimeout=100000\n", false, 100000},
    };
    for (const Case& c : cases) {
        const auto s = ReadReflector(std::string("[R]\nType=1\n") + c.Lines, "R");
        EXPECT_EQ(s->UDPSessions(), c.Sessions) << c.Lines;
        EXPECT_EQ(s->UDPIdleTimeout(), c.IdleTimeout) << c.Lines;
    }
}

// The two session keys are written when they differ from the defaults. The timeout of 0 is out of
// range and still has to survive the round trip, so that a save does not change what the user
// typed.
TEST(ReflectorSettings, SessionKeysSurviveSavesAndLeaveAtTheirDefaults) {
    TTempFolder folder;
    const std::string file = folder.File("r.ini");
    WriteFile(file, "[Reflectors]\nU=\n[U]\nType=1\nMappedPort=51820\nMappedHost=h\nUDPSessions=1\n"
                    "UDPIdleTimeout=0\n");
    TReflectorSettings s;
    s.SetReflectorName("U");
    {
        TIniFile ini(file);
        s.LoadFromIni(ini);
    }
    {
        TIniFile ini(folder.File("saved.ini"), false);
        s.SaveToIni(ini);
    }
    const std::string br = LineBreak();
    EXPECT_EQ(ReadFile(folder.File("saved.ini")),
              Lines({"[Reflectors]", "U="}) + br +
                  Lines({"[U]", "Enabled=1", "Type=1", "MappedPort=51820", "MappedHost=h", "UDPSessions=1",
                         "UDPIdleTimeout=0"}));
    // Back at the defaults, saving over the same file takes the keys out.
    s.SetUDPSessions(false);
    s.SetUDPIdleTimeout(TReflectorSettings::DefaultUDPIdleTimeout);
    {
        // Opened with the old content in it. The save must remove the two keys it finds there, as
        // skipping them would leave UDPSessions=1 in force.
        TIniFile ini(folder.File("saved.ini"));
        s.SaveToIni(ini);
    }
    EXPECT_EQ(ReadFile(folder.File("saved.ini")),
              Lines({"[Reflectors]", "U="}) + br + Lines({"[U]", "Enabled=1", "Type=1", "MappedPort=51820", "MappedHost=h"}));
}

// Both edges of the range, 1 and 86400 seconds (one day), with the nearest values outside it. An
// empty text means the value is accepted.
TEST(ReflectorSettings, IdleTimeoutRange) {
    for (const std::int32_t ok : {1, 120, 86400})
        EXPECT_EQ(TReflectorSettings::UDPIdleTimeoutError(ok), "") << ok;
    for (const std::int32_t bad : {-5, 0, 86401})
        EXPECT_NE(TReflectorSettings::UDPIdleTimeoutError(bad), "") << bad;
}

// The list is kept as typed: the comma and the double space between addresses come back unchanged,
// with no tidying on load or save.
TEST(ReflectorSettings, ClientKeysSurviveSavesAndLeaveWhenUnset) {
    TTempFolder folder;
    const std::string file = folder.File("r.ini");
    WriteFile(file, "[Reflectors]\nW=\n[W]\nType=0\nMappedPort=80\nMappedHost=h\n"
                    "AllowedClients=10.0.0.0/8, 2001:db8::1  192.168.1.5\nMaxConnections=200\n");
    TReflectorSettings s;
    s.SetReflectorName("W");
    {
        TIniFile ini(file);
        s.LoadFromIni(ini);
    }
    EXPECT_EQ(s.AllowedClients(), "10.0.0.0/8, 2001:db8::1  192.168.1.5");
    EXPECT_EQ(s.MaxConnections(), 200);
    {
        TIniFile ini(folder.File("saved.ini"), false);
        s.SaveToIni(ini);
    }
    const std::string br = LineBreak();
    EXPECT_EQ(ReadFile(folder.File("saved.ini")),
              Lines({"[Reflectors]", "W="}) + br +
                  Lines({"[W]", "Enabled=1", "Type=0", "MappedPort=80", "MappedHost=h",
                         "AllowedClients=10.0.0.0/8, 2001:db8::1  192.168.1.5", "MaxConnections=200"}));
    // Unset again (a blank list is no list), saving over the same file takes them out.
    s.SetAllowedClients("  ");
    s.SetMaxConnections(0);
    {
        TIniFile ini(folder.File("saved.ini"));
        s.SaveToIni(ini);
    }
    EXPECT_EQ(ReadFile(folder.File("saved.ini")),
              Lines({"[Reflectors]", "W="}) + br +
                  Lines({"[W]", "Enabled=1", "Type=0", "MappedPort=80", "MappedHost=h"}));
    // Missing keys read as no list and no limit.
    const auto plain = ReadReflector("[W]\nMappedPort=80\n", "W");
    EXPECT_EQ(plain->AllowedClients(), "");
    EXPECT_EQ(plain->MaxConnections(), 0);
}

// ValuesError and SaveToIni must agree on the text, and the INI must still be empty after the
// throw, so a refused reflector cannot leave half a section behind.
TEST(ReflectorSettings, AListOrLimitThatCannotBeReadIsRefusedBeforeTheFirstWrite) {
    struct TCase {
        const char* List;
        std::int32_t Limit;
        const char* Error;
    };
    // The message quotes the entry at fault, not the whole list. The row with a line feed matters
    // for the file itself: written out, its second half would read as a section header [X].
    const TCase cases[] = {
        {"10.0.0.1,10.0.0.x", 0,
         "The allowed clients of reflector \"W\" cannot be read: \"10.0.0.x\" is not an IPv4 or IPv6 address "
         "or "
         "range"},
        {"10.0.0.0/40", 0,
         "The allowed clients of reflector \"W\" cannot be read: \"10.0.0.0/40\" has a prefix length that is "
         "not 0 "
         "to 32"},
        {"10.0.0.1\n[X]", 0, "The allowed clients of reflector \"W\" cannot hold control characters"},
        {"", -3, "The connection limit of reflector \"W\" cannot be negative (-3); 0 is no limit"},
    };
    for (const TCase& c : cases) {
        TTempFolder folder;
        TReflectorSettings s;
        s.SetReflectorName("W");
        s.SetAllowedClients(c.List);
        s.SetMaxConnections(c.Limit);
        EXPECT_EQ(s.ValuesError(), c.Error) << c.List;
        TIniFile ini(folder.File("r.ini"), false);
        try {
            s.SaveToIni(ini);
            // ADD_FAILURE lets the remaining checks and rows run, where FAIL would leave the test.
            ADD_FAILURE() << "saved " << c.List;
        } catch (const EReflectorException& e) {
            EXPECT_STREQ(e.what(), c.Error);
        }
        EXPECT_EQ(ini.Text(), "") << c.List;
        ini.DiscardChanges();
    }
    // With no reflector to name, the message drops its "of reflector" part.
    EXPECT_EQ(TReflectorSettings::AllowedClientsError("", "x"),
              "The allowed clients cannot be read: \"x\" is not an IPv4 or IPv6 address or range");
    // Blank lists, a prefix length of 0 and blanks around a comma are all accepted.
    for (const char* ok : {"", " ", "::/0", "10.0.0.1 , ::1"})
        EXPECT_EQ(TReflectorSettings::AllowedClientsError("W", ok), "") << ok;
}
