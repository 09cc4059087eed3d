// The binding editor's behaviour: port rule, Execute's in/out values, the
// address menu, and the octet rules of the IPv4 address entry.

#include "FakeWindows.h"

#include <gtest/gtest.h>

namespace {

struct BindingEditorTest : ::testing::Test {
    fakes::TBindingWindow Window;
    TStringList MachineAddresses{"192.168.1.10", "10.0.0.2"};
    TfrmBindingEditor Editor{Window, [this](TStringList& AList) {
                                 for (const auto& address : MachineAddresses)
                                     AList.push_back(address);
                                 AList.push_back("127.0.0.1");
                             }};
    std::string IP = "0.0.0.0";
    std::int32_t Port = 8080;
};

TEST_F(BindingEditorTest, ExecuteShowsTheValuesItIsGiven) {
    IP = "192.168.1.10";
    Port = 0;
    Window.Modal.User = [&] {
        EXPECT_EQ(Window.IPAddress(), "192.168.1.10");
        EXPECT_EQ(Window.PortText(), "0");
    };
    EXPECT_FALSE(Editor.Execute(IP, Port));
    EXPECT_EQ(Window.Modal.Shown, 1);
}

TEST_F(BindingEditorTest, PortRule) {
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
        Window.Errors.clear();
        IP = "0.0.0.0";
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

// Whatever an address entry lets through, the save's value rule refuses an
// address the settings file could not carry before the dialog closes.
TEST_F(BindingEditorTest, AnAddressTheFileCannotCarryIsRefused) {
    Window.Modal.User = [&] {
        Window.Port = "80";
        Window.Octets = {"10\n[B]", "0", "0", "1"};
        Editor.Actions().Trigger(TfrmBindingEditor::ActionSave);
        EXPECT_EQ(Window.Modal.Result, mrNone);
    };
    EXPECT_FALSE(Editor.Execute(IP, Port));
    EXPECT_EQ(Window.Errors, std::vector<std::string>{"The address cannot hold control characters"});
    EXPECT_EQ(IP, "0.0.0.0");
}

TEST_F(BindingEditorTest, CancelAndTheCloseBoxLeaveBothValuesUnchanged) {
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
        TStringList Menu;
    } cases[] = {
        {{"192.168.1.10", "10.0.0.2"}, {"0.0.0.0", "192.168.1.10", "10.0.0.2", "127.0.0.1"}},
        {{}, {"0.0.0.0", "127.0.0.1"}},
        // Neither sorted nor de-duplicated.
        {{"127.0.0.1", "10.0.0.2"}, {"0.0.0.0", "127.0.0.1", "10.0.0.2", "127.0.0.1"}},
    };
    for (const auto& c : cases) {
        MachineAddresses = c.Machine;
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
        Window.Octets = {"010", "000", "001", "255"};
        Editor.Actions().Trigger(TfrmBindingEditor::ActionSave);
    };
    ASSERT_TRUE(Editor.Execute(IP, Port));
    EXPECT_EQ(IP, "10.0.1.255");
}

TEST_F(BindingEditorTest, ActionsCarryTheirCaptionsAndImages) {
    EXPECT_EQ(Editor.Actions().State(TfrmBindingEditor::ActionSave), (TActionState{"Save", 4, true}));
    EXPECT_EQ(Editor.Actions().State(TfrmBindingEditor::ActionCancel), (TActionState{"Cancel", 3, true}));
}

TEST(IPv4EntryTest, SplitIntoOctets) {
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
    EXPECT_EQ(JoinIPv4({"", "00", "100", "255"}), "0.0.100.255");
}

TEST(IPv4EntryTest, OctetTyping) {
    const struct {
        const char* Candidate;
        bool Accepted;
        const char* Text;
        bool MoveNext;
    } cases[] = {
        {"1", true, "1", false},    {"25", true, "25", false}, {"255", true, "255", true},
        {"010", true, "010", true}, {"256", true, "0", false}, {"999", true, "0", false},
        {"1234", false, "", false}, {"1a", false, "", false},  {"-1", false, "", false},
        {" 1", false, "", false},   {"", true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Candidate);
        const TOctetEdit edit = OctetAfterTyping(c.Candidate);
        EXPECT_EQ(edit.Accepted, c.Accepted);
        if (c.Accepted) {
            EXPECT_EQ(edit.Text, c.Text);
            EXPECT_EQ(edit.MoveNext, c.MoveNext);
        }
    }
}

} // namespace
