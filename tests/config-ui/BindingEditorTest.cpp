// The binding editor's behaviour: port rule, Execute's in/out values, the
// address menu, and the octet rules of the IPv4 address entry.

#include "FakeWindows.h"

#include <functional>

#include <gtest/gtest.h>

namespace {

// Builds a real editor on a fake window. Window and the lists come before Editor because it is
// constructed with a reference to the one and callbacks that read the others.
struct BindingEditorTest : ::testing::Test {
    fakes::TBindingWindow Window;
    TStringList MachineAddresses{"192.168.1.10", "10.0.0.2"};
    TStringList MachineIPv6Addresses;
    // The callbacks read the lists when they are called, so a test can change the machine's
    // addresses after the editor exists.
    TfrmBindingEditor Editor{Window,
                             [this](TStringList& AList) {
                                 for (const auto& address : MachineAddresses)
                                     AList.push_back(address);
                                 // Always added after the machine's own addresses, so menus show
                                 // it even when MachineAddresses is empty.
                                 AList.push_back("127.0.0.1");
                             },
                             [this](TStringList& AList) {
                                 AList.insert(AList.end(), MachineIPv6Addresses.begin(), MachineIPv6Addresses.end());
                             }};
    std::string IP = "0.0.0.0";
    std::int32_t Port = 8080;
};

TEST_F(BindingEditorTest, ExecuteShowsTheValuesItIsGiven) {
    IP = "192.168.1.10";
    Port = 0;
    // User runs while the fake dialog is open and plays the person in front of it. Here it only
    // looks and saves nothing, so Execute returns false. Port 0 is shown as given, although Save
    // would refuse it.
    Window.Modal.User = [&] {
        EXPECT_EQ(Window.IPAddress(), "192.168.1.10");
        EXPECT_EQ(Window.PortText(), "0");
    };
    EXPECT_FALSE(Editor.Execute(IP, Port));
    EXPECT_EQ(Window.Modal.Shown, 1);
}

TEST_F(BindingEditorTest, PortRule) {
    // The text must be a number to its last character and greater than zero. A leading blank
    // passes and a trailing one does not. Hexadecimal is read after "$" or "0x": $1F90 is 8080 and
    // 0x50 is 80. The value 65536 is accepted as it stands.
    const struct {
        const char* Text;
        bool Accepted;
        std::int32_t Port;
    } cases[] = {
        {"0", false, 0},    {"-1", false, 0},      {"abc", false, 0},      {"80x", false, 0},
        {"", false, 0},     {"80 ", false, 0},     {"65536", true, 65536}, {" 80", true, 80},
        {"443", true, 443}, {"$1F90", true, 8080}, {"0x50", true, 80},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Text);
        // The fake collects errors across dialogs, and the checks below compare the whole list.
        Window.Errors.clear();
        IP = "0.0.0.0";
        // Differs from every port in the table, so an unchanged value can be told from a saved
        // one.
        Port = 1234;
        Window.Modal.User = [&] {
            Window.Port = c.Text;
            Window.Octets = {"10", "0", "0", "1"};
            Editor.Actions().Trigger(TfrmBindingEditor::ActionSave);
        };
        EXPECT_EQ(Editor.Execute(IP, Port), c.Accepted);
        if (c.Accepted) {
            EXPECT_TRUE(Window.Errors.empty());
            EXPECT_EQ(Port, c.Port);
            EXPECT_EQ(IP, "10.0.0.1");
        } else {
            // The dialog stayed open with the error; closing it then changes nothing.
            EXPECT_EQ(Window.Errors, std::vector<std::string>{"Please specify a valid port"});
            EXPECT_EQ(Port, 1234);
            EXPECT_EQ(IP, "0.0.0.0");
            EXPECT_EQ(Window.Port, c.Text);
        }
    }
}

// Whatever an address entry lets through, an address the settings file could
// not carry is refused before the dialog closes.
TEST_F(BindingEditorTest, AnAddressTheFileCannotCarryIsRefused) {
    Window.Modal.User = [&] {
        Window.Port = "80";
        // The line break is the point of this value: written out as it is, it would spread the
        // address over two lines.
        Window.Octets = {"10\n[B]", "0", "0", "1"};
        Editor.Actions().Trigger(TfrmBindingEditor::ActionSave);
        // Looked at right after Save, while the dialog is still up: no result set means it was not
        // closed.
        EXPECT_EQ(Window.Modal.Result, mrNone);
    };
    EXPECT_FALSE(Editor.Execute(IP, Port));
    EXPECT_EQ(Window.Errors, std::vector<std::string>{"Please specify a valid IP address"});
    EXPECT_EQ(IP, "0.0.0.0");
}

TEST_F(BindingEditorTest, CancelAndTheCloseBoxLeaveBothValuesUnchanged) {
    // Both rounds change the address and the port first. One then triggers Cancel, the other just
    // returns without any result, as the close box does.
    for (const bool viaCancel : {true, false}) {
        IP = "0.0.0.0";
        Port = 8080;
        Window.Modal.User = [&] {
            Editor.PopupMenuIPAddressPopup();
            Editor.MenuItemIPAddressClick("127.0.0.1");
            Window.Port = "99";
            if (viaCancel)
                Editor.Actions().Trigger(TfrmBindingEditor::ActionCancel);
        };
        EXPECT_FALSE(Editor.Execute(IP, Port));
        EXPECT_EQ(IP, "0.0.0.0");
        EXPECT_EQ(Port, 8080);
    }
}

TEST_F(BindingEditorTest, AddressMenuOrder) {
    const struct {
        TStringList Machine;
        TStringList MachineIPv6;
        TStringList Menu;
    } cases[] = {
        {{"192.168.1.10", "10.0.0.2"}, {}, {"0.0.0.0", "192.168.1.10", "10.0.0.2", "127.0.0.1"}},
        {{}, {}, {"0.0.0.0", "127.0.0.1"}},
        // Neither sorted nor de-duplicated.
        {{"127.0.0.1", "10.0.0.2"}, {}, {"0.0.0.0", "127.0.0.1", "10.0.0.2", "127.0.0.1"}},
        // IPv6 addresses after the IPv4 ones, behind every local IPv6 address.
        {{"10.0.0.2"},
         {"::1", "2001:db8::5", "fe80::1%eth0"},
         {"0.0.0.0", "10.0.0.2", "127.0.0.1", "::", "::1", "2001:db8::5", "fe80::1%eth0"}},
    };
    for (const auto& c : cases) {
        MachineAddresses = c.Machine;
        MachineIPv6Addresses = c.MachineIPv6;
        Editor.PopupMenuIPAddressPopup();
        EXPECT_EQ(Window.MenuItems, c.Menu);
        // Opening again rebuilds the menu rather than appending to it.
        Editor.PopupMenuIPAddressPopup();
        EXPECT_EQ(Window.MenuItems, c.Menu);
    }
}

TEST_F(BindingEditorTest, TheButtonPopsTheMenuUp) {
    Editor.btnIPAddressClick();
    EXPECT_EQ(Window.MenuPopups, 1);
}

TEST_F(BindingEditorTest, AMenuEntryReplacesTheWholeAddressAndKeepsThePort) {
    Window.Modal.User = [&] {
        Window.Octets = {"1", "2", "3", "4"};
        Window.Port = "5353";
        Editor.MenuItemIPAddressClick("10.0.0.2");
        EXPECT_EQ(Window.Port, "5353");
        Editor.Actions().Trigger(TfrmBindingEditor::ActionSave);
    };
    ASSERT_TRUE(Editor.Execute(IP, Port));
    EXPECT_EQ(IP, "10.0.0.2");
    EXPECT_EQ(Port, 5353);
}

TEST_F(BindingEditorTest, LeadingZerosAreDroppedOnReadBack) {
    Window.Modal.User = [&] {
        // Octets are read as decimal, so "010" is 10 and not octal 8, and "000" keeps a single
        // zero.
        Window.Octets = {"010", "000", "001", "255"};
        Editor.Actions().Trigger(TfrmBindingEditor::ActionSave);
    };
    ASSERT_TRUE(Editor.Execute(IP, Port));
    EXPECT_EQ(IP, "10.0.1.255");
}

TEST_F(BindingEditorTest, ActionsCarryTheirCaptionsAndImages) {
    // The number is the action's image index, and the last member says that it is enabled.
    EXPECT_EQ(Editor.Actions().State(TfrmBindingEditor::ActionSave), (TActionState{"Save", 4, true}));
    EXPECT_EQ(Editor.Actions().State(TfrmBindingEditor::ActionCancel), (TActionState{"Cancel", 3, true}));
}

TEST(IPv4EntryTest, SplitIntoOctets) {
    // Splitting always yields four octets: a missing or empty part becomes "0" and parts after the
    // fourth are dropped. The range is left to the check made on Save, which is why 999 comes
    // through.
    const struct {
        const char* Text;
        TIPv4Octets Octets;
    } cases[] = {
        {"0.0.0.0", {"0", "0", "0", "0"}},
        {"192.168.1.10", {"192", "168", "1", "10"}},
        {"10.1", {"10", "1", "0", "0"}},
        {"", {"0", "0", "0", "0"}},
        {"1..3.4", {"1", "0", "3", "4"}},
        {"1.2.3.4.5", {"1", "2", "3", "4"}},
        // Taken without a check.
        {"999.1.2.3", {"999", "1", "2", "3"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitIPv4(c.Text), c.Octets) << c.Text;
}

TEST(IPv4EntryTest, ReadBackWithoutLeadingZeros) {
    EXPECT_EQ(JoinIPv4({"010", "000", "0", "1"}), "10.0.0.1");
    // An empty octet and one made only of zeros both read back as a single "0".
    EXPECT_EQ(JoinIPv4({"", "00", "100", "255"}), "0.0.100.255");
}

TEST(IPv4EntryTest, OctetTyping) {
    // SelStart is the caret, or the start of the selection when SelLength is not 0; typing
    // replaces the selection. Reaching three digits moves on, even with the caret inside the text:
    // "3" typed after the "1" of "12" gives "132". A value over 255 resets the box to "0" and
    // stays there, as "25" with "6" does. A fourth digit with nothing selected is refused.
    const struct {
        const char* Text;
        int SelStart, SelLength;
        const char* Key;
        bool Accepted;
        const char* NewText;
        int Caret;
        bool MoveNext;
    } cases[] = {
        // A box entered has its text selected: the first digit replaces the "0".
        {"0", 0, 1, "1", true, "1", 1, false},
        {"1", 1, 0, "9", true, "19", 2, false},
        {"19", 2, 0, "2", true, "192", 3, true},
        {"25", 2, 0, "5", true, "255", 3, true},
        {"01", 2, 0, "0", true, "010", 3, true},
        {"25", 2, 0, "6", true, "0", 1, false},
        {"99", 2, 0, "9", true, "0", 1, false},
        {"12", 1, 0, "3", true, "132", 2, true},
        {"123", 0, 3, "4", true, "4", 1, false},
        {"123", 1, 1, "9", true, "193", 2, true},
        {"123", 3, 0, "4", false, "", 0, false},
        {"1", 1, 0, "a", false, "", 0, false},
        {"1", 1, 0, "-", false, "", 0, false},
        {"1", 1, 0, " ", false, "", 0, false},
        // A dot moves on only with a digit before the caret: right after the
        // move on from a full box (the next box selected) it is swallowed.
        {"1", 1, 0, ".", false, "", 0, true},
        {"168", 0, 3, ".", false, "", 0, false},
        {"", 0, 0, ".", false, "", 0, false},
        {"12", 1, 1, ".", false, "", 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.Text) + " + " + c.Key);
        const TOctetEdit edit = OctetAfterTyping(TOctetBox{c.Text, c.SelStart, c.SelLength}, c.Key);
        EXPECT_EQ(edit.Accepted, c.Accepted);
        EXPECT_EQ(edit.MoveNext, c.MoveNext);
        // For a refused key the text and caret columns are only fillers. MoveNext is checked
        // either way, since a dot is never taken as text and can still move on.
        if (c.Accepted) {
            EXPECT_EQ(edit.Text, c.NewText);
            EXPECT_EQ(edit.Caret, c.Caret);
        }
    }
}

TEST(IPv4EntryTest, EnteringABoxSelectsItsText) {
    const TOctetBox box = OctetEntered("168");
    EXPECT_EQ(box.Text, "168");
    EXPECT_EQ(box.SelStart, 0);
    EXPECT_EQ(box.SelLength, 3);
    EXPECT_TRUE(box.Fresh);
}

// A fresh box's "0" gives way to the first digit wherever the caret stands;
// once typed into, a "0" is a digit like any other; a reset box is fresh again.
TEST(IPv4EntryTest, TheFreshZero) {
    // Being fresh matters only for the text "0": a fresh "20" takes a "5" as "205". A key that is
    // taken ends the fresh state, so a second "0" then gives "00". Going over 255 (25, then 6)
    // resets the box and makes it fresh again.
    const struct {
        TOctetBox Box;
        const char* Key;
        const char* Text;
        int Caret;
        bool Fresh;
    } cases[] = {
        {{"0", 1, 0, true}, "1", "1", 1, false},   {{"0", 0, 0, true}, "1", "1", 1, false},
        {{"0", 1, 0, true}, "0", "0", 1, false},   {{"0", 1, 0, false}, "0", "00", 2, false},
        {{"0", 1, 0, false}, "1", "01", 2, false}, {{"20", 2, 0, true}, "5", "205", 3, false},
        {{"25", 2, 0, false}, "6", "0", 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Box.Text + " + " + c.Key);
        const TOctetEdit edit = OctetAfterTyping(c.Box, c.Key);
        EXPECT_TRUE(edit.Accepted);
        EXPECT_EQ(edit.Text, c.Text);
        EXPECT_EQ(edit.Caret, c.Caret);
        EXPECT_EQ(edit.Fresh, c.Fresh);
    }
}

TEST(IPv4EntryTest, PasteAndDrop) {
    // The address before each paste. State is the text and selection of the box pasted into, so
    // its text matches the octet of that box here.
    const TIPv4Octets before{"10", "0", "0", "1"};
    const struct {
        const char* Pasted;
        int Box;
        TOctetBox State;
        bool Accepted;
        TIPv4Octets Octets;
        int CaretBox, Caret;
    } cases[] = {
        {"999", 1, {"0", 0, 1}, false, {}, 0, 0},
        {"1a2b", 1, {"0", 0, 1}, false, {}, 0, 0},
        {"256", 1, {"0", 0, 1}, false, {}, 0, 0},
        {"", 1, {"0", 0, 1}, false, {}, 0, 0},
        {"-1", 1, {"0", 0, 1}, false, {}, 0, 0},
        {"1.2.3", 1, {"0", 0, 1}, false, {}, 0, 0},
        {"1.2.3.4.5", 1, {"0", 0, 1}, false, {}, 0, 0},
        {"1.2.3.256", 1, {"0", 0, 1}, false, {}, 0, 0},
        {"1.2.3.4", 1, {"0", 0, 1}, true, {"1", "2", "3", "4"}, 3, 1},
        {" 192.168.1.10\r\n", 0, {"10", 2, 0}, true, {"192", "168", "1", "10"}, 3, 2},
        {"77", 1, {"0", 0, 1}, true, {"10", "77", "0", "1"}, 1, 2},
        {"5", 1, {"0", 1, 0}, true, {"10", "05", "0", "1"}, 1, 2},
        {"55", 0, {"10", 1, 0}, false, {}, 0, 0}, // 1550
        {"5", 0, {"10", 2, 0}, true, {"105", "0", "0", "1"}, 0, 3},
        {"19", 1, {"0", 1, 0, true}, true, {"10", "19", "0", "1"}, 1, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Pasted);
        const TIPv4Paste paste = IPv4AfterPaste(before, c.Box, c.State, c.Pasted);
        EXPECT_EQ(paste.Accepted, c.Accepted);
        // A refused paste is checked by its flag alone; the other columns are fillers then.
        if (c.Accepted) {
            EXPECT_EQ(paste.Octets, c.Octets);
            EXPECT_EQ(paste.Box, c.CaretBox);
            EXPECT_EQ(paste.Caret, c.Caret);
        }
    }
}

TEST(IPv4EntryTest, AddressRule) {
    // Leading zeros are fine up to three digits, so "010" passes and "0001" does not. Brackets
    // must come as one pair around the address with nothing after them. A zone after "%" must be
    // there and be known to the machine.
    for (const char* valid : {"0.0.0.0", "127.0.0.1", "255.255.255.255", "010.0.0.1", "192.168.1.10", "::",
                              "::1", "2001:db8::5", "[::1]", "[2001:db8::5]", "::ffff:10.0.0.1", "fe80::1%1",
                              "2001:0db8:0000:0000:0000:0000:0000:0005"})
        EXPECT_TRUE(IsBindingAddress(valid)) << valid;
    // Blanks around an address are refused here, so the editor has to trim an entry before it
    // asks, as TheIPv6Entry shows.
    for (const char* invalid :
         {"", "1.2.3", "1.2.3.4.", ".1.2.3", "1..2.3", "1.2.3.4.5", "10.999.0.1", "10.1a2b.0.1", "256.0.0.0",
          "0001.0.0.0", " 1.2.3.4", "1.2.3.4 ", "localhost", "-1.0.0.0", "+1.0.0.0", ":::", "1::2::3", "::g",
          "[::1", "::1]", "[[::1]]", " ::1", "::1 ", "fe80::1%", "fe80::1%no-such-interface", "[::1]:80",
          "2001:db8::5\n", "12345::1", "1:2:3:4:5:6:7:8:9"})
        EXPECT_FALSE(IsBindingAddress(invalid)) << invalid;
    // Empty must pass, because a box is empty while its digits are being replaced; JoinIPv4 later
    // reads it as 0.
    EXPECT_TRUE(OctetAccepts(""));
    EXPECT_TRUE(OctetAccepts("255"));
    EXPECT_FALSE(OctetAccepts("256"));
    EXPECT_FALSE(OctetAccepts("1a"));
}

// An entry set from text is taken as it is; Save refuses what is not an
// address, and the port's message wins when both are wrong.
TEST_F(BindingEditorTest, SaveRefusesAnAddressThatIsNotIPv4) {
    // Message is the single error expected, and nullptr stands for a successful save. The last row
    // has both values wrong and expects only the port's message.
    const struct {
        TIPv4Octets Octets;
        const char* Port;
        const char* Message;
    } cases[] = {
        {{"10", "999", "0", "1"}, "80", "Please specify a valid IP address"},
        {{"10", "1a2b", "0", "1"}, "80", "Please specify a valid IP address"},
        {{"10", "", "0", "1"}, "80", nullptr}, // an empty box reads back as 0
        {{"10", "999", "0", "1"}, "0", "Please specify a valid port"},
    };
    for (const auto& c : cases) {
        Window.Errors.clear();
        IP = "0.0.0.0";
        Port = 1;
        Window.Modal.User = [&] {
            // Set directly in the fake, past the typing rules, since those would not let 999 or
            // letters in.
            Window.Octets = c.Octets;
            Window.Port = c.Port;
            Editor.Actions().Trigger(TfrmBindingEditor::ActionSave);
        };
        EXPECT_EQ(Editor.Execute(IP, Port), c.Message == nullptr);
        if (c.Message) {
            EXPECT_EQ(Window.Errors, std::vector<std::string>{c.Message});
            EXPECT_EQ(IP, "0.0.0.0");
        } else {
            EXPECT_EQ(IP, "10.0.0.1");
        }
    }
}

// The IPv6 entry: which entry counts follows the address the dialog opens
// with, the menu's pick and the user's check box; Save hands back the chosen
// entry's address without blanks around it, and refuses what is not one.
TEST_F(BindingEditorTest, TheIPv6Entry) {
    const struct {
        const char* Name;
        const char* Opened;
        std::function<void(fakes::TBindingWindow&, TfrmBindingEditor&)> User;
        const char* Saved;   // nullptr: refused
    } cases[] = {
        {"an IPv4 address opens in the octets", "10.0.0.1",
         [](auto& W, auto&) { EXPECT_FALSE(W.IPv6Chosen()); EXPECT_EQ(W.IPv6, "::"); }, "10.0.0.1"},
        {"an IPv6 address opens in its entry", "2001:db8::5",
         [](auto& W, auto&) { EXPECT_TRUE(W.IPv6Chosen()); }, "2001:db8::5"},
        {"ticking IPv6 takes the IPv6 entry", "10.0.0.1",
         [](auto& W, auto& E) { W.IPv6 = "::1"; E.cbIPv6Click(true); }, "::1"},
        {"clearing it takes the octets again", "::1",
         [](auto& W, auto& E) { W.Octets = {"127", "0", "0", "1"}; E.cbIPv6Click(false); }, "127.0.0.1"},
        {"the menu's IPv6 pick chooses the IPv6 entry", "0.0.0.0",
         [](auto&, auto& E) { E.MenuItemIPAddressClick("fe80::1%1"); }, "fe80::1%1"},
        {"the menu's IPv4 pick chooses the octets", "::",
         [](auto&, auto& E) { E.MenuItemIPAddressClick("10.0.0.2"); }, "10.0.0.2"},
        {"brackets are kept as typed", "::", [](auto& W, auto&) { W.IPv6 = "[::1]"; }, "[::1]"},
        {"blanks around it are dropped", "::", [](auto& W, auto&) { W.IPv6 = "  ::1\t"; }, "::1"},
        {"an IPv4 address in the IPv6 entry", "::", [](auto& W, auto&) { W.IPv6 = "10.0.0.1"; }, "10.0.0.1"},
        {"a name is refused", "::", [](auto& W, auto&) { W.IPv6 = "localhost"; }, nullptr},
        {"a broken address is refused", "::", [](auto& W, auto&) { W.IPv6 = "1::2::3"; }, nullptr},
        {"an empty entry is refused", "::", [](auto& W, auto&) { W.IPv6 = ""; }, nullptr},
        {"a port after it is refused", "::", [](auto& W, auto&) { W.IPv6 = "[::1]:80"; }, nullptr},
    };
    for (const auto& c : cases) {
        Window.Errors.clear();
        IP = c.Opened;
        Port = 80;
        Window.Modal.User = [&] {
            c.User(Window, Editor);
            // Save comes after the user's steps, so it sees the entry chosen last.
            Editor.Actions().Trigger(TfrmBindingEditor::ActionSave);
        };
        const bool saved = Editor.Execute(IP, Port);
        EXPECT_EQ(saved, c.Saved != nullptr) << c.Name;
        if (c.Saved) {
            EXPECT_EQ(IP, c.Saved) << c.Name;
        } else {
            EXPECT_EQ(Window.Errors, std::vector<std::string>{"Please specify a valid IP address"}) << c.Name;
            // A refused save must leave the caller's address as it was, even though the entry
            // holds other text.
            EXPECT_EQ(IP, c.Opened) << c.Name;
        }
    }
}

} // namespace
