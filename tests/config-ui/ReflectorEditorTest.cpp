// The reflector editor's behaviour: loading the controls, the five checks,
// saving into the settings object, and Cancel leaving it untouched.

#include "FakeWindows.h"

#include <gtest/gtest.h>

namespace {

using Rows = std::vector<TBindingRow>;

// Window is declared before Editor because members are built in that order and the editor is bound
// to the window. Every test gets a fresh fixture, but the passes of a loop inside one test share
// it, so they have to clear the recorded errors themselves.
struct ReflectorEditorTest : ::testing::Test {
    fakes::TReflectorEditorWindow Window;
    TfrmReflectorEditor Editor{Window};
    TReflectorSettings Settings;

    // Types a whole form the way a user would. The plain fields are overwritten directly, while
    // the bindings are first removed and then added through the editor's actions. Within a dialog
    // run it must be called from the User script, since opening the dialog loads the controls from
    // the settings and would overwrite the values.
    void Fill(const std::string& AName, const std::string& AHost, int AType, const std::string& APort,
              const Rows& ARows) {
        Window.Name = AName;
        Window.Host = AHost;
        Window.Type = AType;
        Window.Port = APort;
        // The working copy of the bindings is the core's: rows go in through the binding editor.
        while (!Window.Rows.empty()) {
            // Removing a row clears the selection, so the first row is selected anew on each pass
            // until the list is empty.
            Window.Selected = 0;
            Editor.Actions().Trigger(TfrmReflectorEditor::ActionRemoveBinding);
        }
        for (const TBindingRow& row : ARows) {
            // Installed anew for each row, since the callback answers with the row of the current
            // pass. Returning true stands for a saved binding editor.
            Window.BindingEditor = [&](std::string& AIP, std::int32_t& APort) {
                AIP = row.IP;
                APort = TextToInt(row.Port);
                return true;
            };
            Editor.Actions().Trigger(TfrmReflectorEditor::ActionAddBinding);
        }
    }
    // Flattens the bindings to address and port pairs in their stored order, so one comparison
    // covers order, duplicates and count.
    static std::vector<std::pair<std::string, int>> BindingsOf(const TReflectorSettings& ASettings) {
        std::vector<std::pair<std::string, int>> list;
        for (const auto& binding : ASettings.Bindings())
            list.emplace_back(binding->IP(), binding->Port());
        return list;
    }
};

TEST_F(ReflectorEditorTest, ANewReflectorOpensWithTheDefaults) {
    // The checks sit inside the script because the controls are loaded when the dialog opens. The
    // script closes nothing, so Show returns mrCancel and Edit returns false.
    Window.Modal.User = [&] {
        EXPECT_TRUE(Window.Enabled);
        EXPECT_EQ(Window.Name, "");
        EXPECT_EQ(Window.Type, 0);
        EXPECT_EQ(Window.Host, "localhost");
        EXPECT_EQ(Window.Port, "0");
        EXPECT_TRUE(Window.Rows.empty());
    };
    EXPECT_FALSE(Editor.Edit(Settings));
}

TEST_F(ReflectorEditorTest, ValidationRunsAllFiveChecksAndTheLastFailingMessageWins) {
    const Rows one{{"0.0.0.0", "8080"}};
    // Several rows fail more than one check and so fix the order. An empty name with a blank host
    // reports the host. With name, host, type and port all wrong, the port is reported. The first
    // row lacks a name, a port and bindings, and reports the bindings, which therefore come last.
    const struct {
        const char* Name;
        const char* Host;
        int Type;
        const char* Port;
        Rows Bindings;
        const char* Message; // empty: valid
    } cases[] = {
        {"", "localhost", 0, "0", {}, "Please specify port bindings"}, // a new reflector saved at once
        {"", "h", 0, "80", one, "Please specify a valid name"},
        {"   ", "h", 0, "80", one, "Please specify a valid name"},
        {"\t\r\n", "h", 1, "80", one, "Please specify a valid name"},
        {"Web", "", 0, "80", one, "Please specify a mapped host"},
        {"", " ", 0, "80", one, "Please specify a mapped host"},
        {"Web", "h", -1, "80", one, "Please specify a valid type"},
        {"Web", "h", 0, "0", one, "Please specify a valid port"},
        {"Web", "h", 0, "-5", one, "Please specify a valid port"},
        {"Web", "h", 0, "abc", one, "Please specify a valid port"},
        {"", "", -1, "0", one, "Please specify a valid port"},
        {"Web", "h", 0, "80", {}, "Please specify port bindings"},
        {"Web", "h", 0, "80", one, ""},
        {"Web", "h", 1, "99999", one, ""},   // no upper limit
        {"Web", " h ", 0, " 80", one, ""}, // blanks around host and port pass
        {" Web ", "h", 0, "80", one, "The reflector name \" Web \" cannot begin or end with a blank"},
        {"\xC2\xA0", "h", 0, "80", one, ""}, // a lone no-break space is not blank
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Name) + "|" + c.Host + "|" + c.Port);
        Fill(c.Name, c.Host, c.Type, c.Port, c.Bindings);
        // A marker value: valid input must leave the message as it was, not empty it.
        std::string message = "unchanged";
        // A first character of 0 means an empty expected message, which marks the input as valid.
        EXPECT_EQ(Editor.ValidateInput(message), *c.Message == 0);
        EXPECT_EQ(message, *c.Message ? c.Message : "unchanged");
    }
}

TEST_F(ReflectorEditorTest, SaveWithInvalidInputShowsTheMessageAndWritesNothing) {
    Settings.SetReflectorName("Web");
    Settings.AddBindings("0.0.0.0", 8080);
    Window.Modal.User = [&] {
        // Removes the binding from the editor's working copy. The settings object keeps its own,
        // which the size check after the dialog confirms.
        Window.Selected = 0;
        Editor.Actions().Trigger(TfrmReflectorEditor::ActionRemoveBinding);
        // With a usable port, the missing bindings are the one check left to fail: the name is
        // loaded from the settings and the host has its default.
        Window.Port = "80";
        Editor.Actions().Trigger(TfrmReflectorEditor::ActionSave);
        EXPECT_EQ(Window.Modal.Result, mrNone); // still open
    };
    EXPECT_FALSE(Editor.Edit(Settings));
    EXPECT_EQ(Window.Errors, std::vector<std::string>{"Please specify port bindings"});
    // Still the initial 0 and not the typed 80, so a refused save writes no part of the form.
    EXPECT_EQ(Settings.MappedPort(), 0);
    EXPECT_EQ(BindingsOf(Settings).size(), 1u);
}

TEST_F(ReflectorEditorTest, SaveWritesEveryFieldAsTyped) {
    Settings.SetReflectorName("Old");
    Window.Modal.User = [&] {
        // The blanks around the host are deliberate input: they must arrive in the settings
        // untrimmed. Type index 1 is UDP.
        Fill("Dns", " 127.0.0.1 ", 1, "53", {{"127.0.0.1", "5353"}});
        Window.Enabled = false;
        Editor.Actions().Trigger(TfrmReflectorEditor::ActionSave);
    };
    ASSERT_TRUE(Editor.Edit(Settings));
    EXPECT_EQ(Settings.ReflectorName(), "Dns");
    EXPECT_EQ(Settings.MappedHost(), " 127.0.0.1 ");
    EXPECT_EQ(Settings.MappedPort(), 53);
    EXPECT_EQ(Settings.ReflectorType(), refUDP);
    EXPECT_FALSE(Settings.Enabled());
    EXPECT_EQ(BindingsOf(Settings), (std::vector<std::pair<std::string, int>>{{"127.0.0.1", 5353}}));
}

// A name the settings file could not carry is refused here with the set's own
// message, so the save that follows the dialog never fails on it.
TEST_F(ReflectorEditorTest, NamesTheFileCannotCarryAreRefusedWithTheSetsMessage) {
    // The names already taken by other reflectors. The candidate "web" differs from "Web" just in
    // letter case and is refused all the same.
    const TStringList others{"Web", "Dns"};
    for (const std::string& name : TStringList{" Dns", "[Test", ";Test", "A=B", "Reflectors", "web", "Web.Bindings",
                                   std::string(300, 'x')}) {
        SCOPED_TRACE(name);
        Window.Errors.clear();
        Window.Modal.User = [&] {
            Fill(name, "127.0.0.1", 0, "80", {{"0.0.0.0", "8080"}});
            // A refused save leaves the dialog open, so Cancel follows to close it. Had the save
            // been accepted, no error would have been recorded and the count below would fail.
            Editor.Actions().Trigger(TfrmReflectorEditor::ActionSave);
            Editor.Actions().Trigger(TfrmReflectorEditor::ActionCancel);
        };
        EXPECT_FALSE(Editor.Edit(Settings, others));
        ASSERT_EQ(Window.Errors.size(), 1u);
        // Compared with the rule's own function, so the wording can change in one place. The check
        // for a non-empty text keeps this from passing when both sides are empty.
        EXPECT_EQ(Window.Errors[0], ReflectorNameError(name, others));
        EXPECT_FALSE(Window.Errors[0].empty());
    }
    // The counterpart: a name with a letter outside ASCII is accepted under the same list of taken
    // names.
    Window.Modal.User = [&] {
        Fill("Köln", "127.0.0.1", 0, "80", {{"0.0.0.0", "8080"}});
        Editor.Actions().Trigger(TfrmReflectorEditor::ActionSave);
    };
    EXPECT_TRUE(Editor.Edit(Settings, others));
    EXPECT_EQ(Settings.ReflectorName(), "Köln");
}

// The save's value rule, applied before the dialog closes: a host pasted with
// a line break never reaches the settings object.
TEST_F(ReflectorEditorTest, ValuesTheFileCannotCarryAreRefusedWithTheSetsMessage) {
    struct Case {
        std::string Host;
        std::string IP;
        std::string Message;
    };
    // The first two messages come from the settings' own function and the other two are spelled
    // out, which pins their wording. In the third host, the byte E9 opens a three-byte UTF-8
    // sequence with nothing after it, so the text is invalid. The last row has a good host and
    // fails on the binding address, with bindings counted from 1 in the message.
    const Case cases[] = {
        {"h\n[B]\nMappedHost=attacker.example\nMappedPort=22", "0.0.0.0",
         SettingsValueError("Web", MappedHostField, "\n")},
        {"h\r[A.Bindings.0]\rIP=0.0.0.0", "0.0.0.0", SettingsValueError("Web", MappedHostField, "\r")},
        {"caf\xE9", "0.0.0.0", "The mapped host of reflector \"Web\" is not valid UTF-8 text"},
        {"127.0.0.1", "0.0.0.0\r\n[B]", "The address of binding 1 of reflector \"Web\" cannot hold control characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Message);
        // Set again on each pass, so the check at the end compares with a known host whatever the
        // pass before did.
        Settings.SetMappedHost("127.0.0.1");
        Window.Errors.clear();
        Window.Modal.User = [&] {
            Fill("Web", c.Host, 0, "80", {{c.IP, "8080"}});
            Editor.Actions().Trigger(TfrmReflectorEditor::ActionSave);
            Editor.Actions().Trigger(TfrmReflectorEditor::ActionCancel);
        };
        EXPECT_FALSE(Editor.Edit(Settings));
        EXPECT_EQ(Window.Errors, std::vector<std::string>{c.Message});
        EXPECT_EQ(Settings.MappedHost(), "127.0.0.1");
    }
}

TEST_F(ReflectorEditorTest, AnUnknownTypeOpensAsUdpAndIsSavedAsUdp) {
    Settings.SetReflectorName("Odd");
    // The value 2 is neither TCP nor UDP. The editor shows it as index 1, and saving writes that
    // index back, so the stored type becomes refUDP although the user changed nothing.
    Settings.SetReflectorType(static_cast<TReflectorType>(2));
    Settings.SetMappedPort(53);
    Settings.AddBindings("0.0.0.0", 53);
    Window.Modal.User = [&] {
        EXPECT_EQ(Window.Type, 1);
        Editor.Actions().Trigger(TfrmReflectorEditor::ActionSave);
    };
    ASSERT_TRUE(Editor.Edit(Settings));
    EXPECT_EQ(Settings.ReflectorType(), refUDP);
}

TEST_F(ReflectorEditorTest, CancelLeavesTheObjectExactlyAsItWas) {
    Settings.SetReflectorName("Web");
    Settings.SetMappedHost("backend");
    Settings.SetMappedPort(80);
    Settings.AddBindings("0.0.0.0", 8080);
    Settings.AddBindings("127.0.0.1", 8081);
    // The first pass closes with the Cancel action. The second ends the script without a close,
    // which stands for the close box. Both must leave the same object behind.
    for (const bool viaCancel : {true, false}) {
        Window.Modal.User = [&] {
            // Every value differs from the stored one, so a field written by mistake would show in
            // the checks below.
            Fill("Other", "elsewhere", 1, "99", {{"10.0.0.1", "1"}});
            Window.Enabled = false;
            Window.Sessions = true;
            Window.IdleTime = "5";
            if (viaCancel)
                Editor.Actions().Trigger(TfrmReflectorEditor::ActionCancel);
        };
        EXPECT_FALSE(Editor.Edit(Settings));
        EXPECT_EQ(Settings.ReflectorName(), "Web");
        EXPECT_EQ(Settings.MappedHost(), "backend");
        EXPECT_EQ(Settings.MappedPort(), 80);
        EXPECT_EQ(Settings.ReflectorType(), refTCP);
        EXPECT_TRUE(Settings.Enabled());
        EXPECT_FALSE(Settings.UDPSessions());
        // The idle time a new settings object starts with, not the "5" typed above.
        EXPECT_EQ(Settings.UDPIdleTimeout(), 120);
        EXPECT_EQ(BindingsOf(Settings),
                  (std::vector<std::pair<std::string, int>>{{"0.0.0.0", 8080}, {"127.0.0.1", 8081}}));
    }
}

TEST_F(ReflectorEditorTest, SavedBindingsAreTheOldOnesLessTheRemovedPlusTheAdded) {
    Settings.SetReflectorName("Web");
    Settings.SetMappedPort(80);
    Settings.AddBindings("10.0.0.1", 1);
    Settings.AddBindings("10.0.0.2", 2);
    Settings.AddBindings("10.0.0.3", 3);
    Window.Modal.User = [&] {
        EXPECT_EQ(Window.Rows, (Rows{{"10.0.0.1", "1"}, {"10.0.0.2", "2"}, {"10.0.0.3", "3"}}));
        Window.Selected = 1;
        Editor.Actions().Trigger(TfrmReflectorEditor::ActionRemoveBinding);
        // Stays installed for both additions below, so each of them returns the same address and
        // port.
        Window.BindingEditor = [](std::string& AIP, std::int32_t& APort) {
            AIP = "10.0.0.4";
            APort = 4;
            return true;
        };
        Editor.Actions().Trigger(TfrmReflectorEditor::ActionAddBinding);
        // The same address and port twice: both kept.
        Editor.Actions().Trigger(TfrmReflectorEditor::ActionAddBinding);
        EXPECT_EQ(Window.Rows,
                  (Rows{{"10.0.0.1", "1"}, {"10.0.0.3", "3"}, {"10.0.0.4", "4"}, {"10.0.0.4", "4"}}));
        Editor.Actions().Trigger(TfrmReflectorEditor::ActionSave);
    };
    ASSERT_TRUE(Editor.Edit(Settings));
    EXPECT_EQ(BindingsOf(Settings), (std::vector<std::pair<std::string, int>>{
                                        {"10.0.0.1", 1}, {"10.0.0.3", 3}, {"10.0.0.4", 4}, {"10.0.0.4", 4}}));
}

TEST_F(ReflectorEditorTest, AddBindingOpensTheBindingEditorWithTheMappedPort) {
    Window.Modal.User = [&] {
        // The mapped port text is the proposed binding port: "8080" gives 8080 and " 443" gives
        // 443, while "abc" and the empty text give 0. No callback is set, so each opening counts
        // as cancelled.
        for (const char* port : {"8080", "abc", " 443", ""}) {
            Window.Port = port;
            Editor.Actions().Trigger(TfrmReflectorEditor::ActionAddBinding);
        }
    };
    Editor.Edit(Settings);
    EXPECT_EQ(Window.BindingEditorOpenedWith,
              (std::vector<std::pair<std::string, std::int32_t>>{
                  {"0.0.0.0", 8080}, {"0.0.0.0", 0}, {"0.0.0.0", 443}, {"0.0.0.0", 0}}));
    // Cancelled binding editors added nothing.
    EXPECT_TRUE(Window.Rows.empty());
}

TEST_F(ReflectorEditorTest, RemoveBindingIsEnabledExactlyWhileARowIsSelected) {
    Settings.AddBindings("0.0.0.0", 1);
    Window.Modal.User = [&] {
        auto& actions = Editor.Actions();
        // Update is called by hand because assigning Window.Selected tells the editor nothing. It
        // makes the action read the selection again.
        actions.Update(TfrmReflectorEditor::ActionRemoveBinding);
        EXPECT_FALSE(actions.State(TfrmReflectorEditor::ActionRemoveBinding).Enabled);
        // Trigger returns false for a disabled action and runs nothing, so the row is still there
        // for the second half.
        EXPECT_FALSE(actions.Trigger(TfrmReflectorEditor::ActionRemoveBinding));
        Window.Selected = 0;
        actions.Update(TfrmReflectorEditor::ActionRemoveBinding);
        EXPECT_TRUE(actions.State(TfrmReflectorEditor::ActionRemoveBinding).Enabled);
        EXPECT_TRUE(actions.Trigger(TfrmReflectorEditor::ActionRemoveBinding));
        EXPECT_TRUE(Window.Rows.empty());
        // No Update call comes before this check: after the removal the action must already show
        // as disabled.
        EXPECT_FALSE(actions.State(TfrmReflectorEditor::ActionRemoveBinding).Enabled);
    };
    Editor.Edit(Settings);
}

TEST_F(ReflectorEditorTest, ActionsCarryTheirCaptionsAndImages) {
    auto& actions = Editor.Actions();
    // A state holds the caption, the image index and whether the action is enabled, and is
    // compared as a whole. For Remove just the image index is compared, as its enabled flag
    // follows the selection.
    EXPECT_EQ(actions.State(TfrmReflectorEditor::ActionSave), (TActionState{"Save", 4, true}));
    EXPECT_EQ(actions.State(TfrmReflectorEditor::ActionCancel), (TActionState{"Cancel", 3, true}));
    EXPECT_EQ(actions.State(TfrmReflectorEditor::ActionAddBinding), (TActionState{"Add", 0, true}));
    EXPECT_EQ(actions.State(TfrmReflectorEditor::ActionRemoveBinding).ImageIndex, 2);
}

TEST_F(ReflectorEditorTest, SessionModeIsOfferedForUdpAndItsIdleTimeOnlyWhileTicked) {
    // The second row is the telling one: for TCP, type 0, a ticked session box enables neither
    // control. For UDP the box itself is enabled, and the idle time follows the tick.
    const struct {
        int Type;
        bool Sessions;
        bool SessionsEnabled, IdleTimeEnabled;
    } cases[] = {
        {0, false, false, false}, {0, true, false, false}, {1, false, true, false}, {1, true, true, true},
    };
    for (const auto& c : cases) {
        Window.Modal.User = [&] {
            Window.Type = c.Type;
            Window.Sessions = c.Sessions;
            // Called directly, since writing the window's fields does not notify the editor as a
            // click would.
            Editor.SessionControlsUpdate();
            EXPECT_EQ(Window.SessionsEnabled, c.SessionsEnabled) << c.Type << c.Sessions;
            EXPECT_EQ(Window.IdleTimeEnabled, c.IdleTimeEnabled) << c.Type << c.Sessions;
        };
        Editor.Edit(Settings);
    }
    // Opening a session-mode UDP reflector shows its mode and idle time, ready for input.
    Settings.SetReflectorType(refUDP);
    Settings.SetUDPSessions(true);
    Settings.SetUDPIdleTimeout(300);
    // Here SessionControlsUpdate is not called by the script: opening the dialog has to set both
    // enabled flags from the loaded values.
    Window.Modal.User = [&] {
        EXPECT_TRUE(Window.Sessions);
        EXPECT_EQ(Window.IdleTime, "300");
        EXPECT_TRUE(Window.SessionsEnabled);
        EXPECT_TRUE(Window.IdleTimeEnabled);
    };
    Editor.Edit(Settings);
}

TEST_F(ReflectorEditorTest, TheIdleTimeIsCheckedOnlyWhereItIsInForce) {
    // Must outlive the table, whose rows keep pointers into this text.
    const std::string refusal = "Please specify an idle time of 1 to 86400 seconds";
    const struct {
        int Type;
        bool Sessions;
        const char* IdleTime;
        const char* Message; // empty: saved
        // Read just for accepted saves. The rows expecting 120 show that an idle time not in force
        // is neither checked nor stored: the new object's own value remains.
        std::int32_t Saved;
    } cases[] = {
        {1, true, "30", "", 30},
        {1, true, "1", "", 1},
        {1, true, "86400", "", 86400},
        {1, true, "0", refusal.c_str(), 0},
        {1, true, "86401", refusal.c_str(), 0},
        {1, true, "soon", refusal.c_str(), 0},
        {1, false, "0", "", 120},  // not in force: kept as it was
        {0, true, "junk", "", 120}, // a TCP reflector
    };
    for (const auto& c : cases) {
        // A fresh object for each row, so a value saved by one cannot hide a missing write in the
        // next.
        TReflectorSettings settings;
        Window.Errors.clear();
        Window.Modal.User = [&] {
            Fill("U", "h", c.Type, "53", {{"0.0.0.0", "53"}});
            // Fill leaves the session fields alone, and opening has just loaded them from the
            // settings, so they are set here, after it.
            Window.Sessions = c.Sessions;
            Window.IdleTime = c.IdleTime;
            Editor.Actions().Trigger(TfrmReflectorEditor::ActionSave);
        };
        const bool saved = Editor.Edit(settings);
        EXPECT_EQ(saved, std::string(c.Message).empty()) << c.IdleTime;
        if (saved) {
            EXPECT_EQ(settings.UDPSessions(), c.Sessions) << c.IdleTime;
            EXPECT_EQ(settings.UDPIdleTimeout(), c.Saved) << c.IdleTime;
        } else {
            EXPECT_EQ(Window.Errors, std::vector<std::string>{c.Message}) << c.IdleTime;
            // The refused rows had sessions ticked, so false here shows that the save wrote
            // nothing, not just that it skipped the idle time.
            EXPECT_FALSE(settings.UDPSessions());
        }
    }
}

} // namespace

// The two client limits: shown as the settings hold them, checked by the
// settings' own rule (the entry named), saved as typed.
TEST_F(ReflectorEditorTest, ClientLimitsLoadCheckAndSave) {
    struct TCase {
        const char* List;
        const char* Limit;
        std::string Message; // empty: saved
        // This and SavedLimit are compared after an accepted save. Refused rows are checked
        // against the values set before the dialog.
        const char* SavedList;
        std::int32_t SavedLimit;
    };
    // An empty limit is saved as 0, which means no limit, and " 200 " as 200. The list keeps its
    // mixed commas and blanks as typed. In the fourth row one entry is good and the message names
    // the other, 10.0.0.999. The entry ::1/129 fails because an IPv6 prefix has at most 128 bits.
    const TCase cases[] = {
        {"", "0", "", "", 0},
        {"", "", "", "", 0},
        {"10.0.0.0/8, 2001:db8::/32 192.168.1.5", " 200 ", "", "10.0.0.0/8, 2001:db8::/32 192.168.1.5", 200},
        {"10.0.0.0/8 10.0.0.999", "0", TReflectorSettings::AllowedClientsError("Web", "10.0.0.999"), "", 0},
        {"::1/129", "0", TReflectorSettings::AllowedClientsError("Web", "::1/129"), "", 0},
        {"10.0.0.1\n[X]", "0", "The allowed clients of reflector \"Web\" cannot hold control characters", "",
         0},
        {"", "-1", "Please specify a connection limit of 0 (no limit) or more", "", 0},
        {"", "many", "Please specify a connection limit of 0 (no limit) or more", "", 0},
        // the last failing check's message wins
        {"x", "-1", "Please specify a connection limit of 0 (no limit) or more", "", 0},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.List) + "|" + c.Limit);
        TReflectorSettings settings;
        settings.SetReflectorName("Web");
        // Both limits start with values other than the defaults. An accepted empty list or a limit
        // of 0 must replace them, and a refused save must leave them, so the two outcomes cannot
        // be confused.
        settings.SetAllowedClients("127.0.0.1");
        settings.SetMaxConnections(7);
        settings.AddBindings("0.0.0.0", 8080);
        Window.Errors.clear();
        Window.Modal.User = [&] {
            // Checked before anything is typed, to see the values as loaded from the settings.
            EXPECT_EQ(Window.AllowedClients, "127.0.0.1");
            EXPECT_EQ(Window.MaxConnections, "7");
            Fill("Web", "h", 0, "80", {{"0.0.0.0", "8080"}});
            Window.AllowedClients = c.List;
            Window.MaxConnections = c.Limit;
            Editor.Actions().Trigger(TfrmReflectorEditor::ActionSave);
            // Cancels after a refusal alone. After an accepted save it would overwrite the stored
            // result, and Edit would report a cancelled dialog.
            if (Window.Modal.Result == mrNone)
                Editor.Actions().Trigger(TfrmReflectorEditor::ActionCancel);
        };
        const bool saved = Editor.Edit(settings);
        EXPECT_EQ(saved, c.Message.empty());
        if (saved) {
            EXPECT_TRUE(Window.Errors.empty());
            EXPECT_EQ(settings.AllowedClients(), c.SavedList);
            EXPECT_EQ(settings.MaxConnections(), c.SavedLimit);
            // What the editor lets through must also satisfy the settings' own check.
            EXPECT_EQ(settings.ValuesError(), "");
        } else {
            // Exactly one message is expected, even for the last row, where both the list and the
            // limit are wrong.
            EXPECT_EQ(Window.Errors, std::vector<std::string>{c.Message});
            EXPECT_EQ(settings.AllowedClients(), "127.0.0.1");
            EXPECT_EQ(settings.MaxConnections(), 7);
        }
    }
}
