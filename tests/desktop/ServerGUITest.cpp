// The desktop host window's behaviour against a stand-in window, running real
// reflectors on loopback ports the system picks.

#include "../config-ui/FakeWindows.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::WriteFile;

// Two enabled TCP reflectors and a disabled one, on ports the system picks.
const char* const TwoEnabled = "[Reflectors]\nOne=\nTwo=\nOff=\n"
                               "[One]\nMappedPort=9\nMappedHost=127.0.0.1\n"
                               "[One.Bindings]\nOne.Bindings.0=\n[One.Bindings.0]\nIP=127.0.0.1\nPort=0\n"
                               "[Two]\nMappedPort=9\nMappedHost=127.0.0.1\n"
                               "[Two.Bindings]\nTwo.Bindings.0=\n[Two.Bindings.0]\nIP=127.0.0.1\nPort=0\n"
                               "[Off]\nEnabled=0\nMappedPort=9\n";

struct ServerGUITest : ::testing::Test {
    testsupport::TTempFolder Folder;
    testsupport::TScopedEnv AppData{"TARNWICK_COMMON_APPDATA", Folder.Path()};
    fakes::TServerGUIWindow Window;
    std::unique_ptr<TfrmServerGUI> Form;

    ServerGUITest() { std::filesystem::create_directories(platform::PathFromUtf8(Folder.File("Tarnwick"))); }
    std::string FileName() const { return Folder.File("Tarnwick") + "/reflectors.ini"; }
    void Open() {
        Form = std::make_unique<TfrmServerGUI>(Window);
        Form->FormCreate();
        Form->Actions().UpdateAll();
    }
    const TActionState& State(TfrmServerGUI::TAction AAction) { return Form->Actions().State(AAction); }
};

TEST_F(ServerGUITest, RightAfterStartNothingRuns) {
    WriteFile(FileName(), TwoEnabled);
    Open();
    EXPECT_EQ(Form->Reflectors().Settings().size(), 3u);
    EXPECT_EQ(State(TfrmServerGUI::ActionStartStop), (TActionState{"Start", 5, true}));
    EXPECT_EQ(State(TfrmServerGUI::ActionConfig), (TActionState{"Config", 1, true}));
    EXPECT_EQ(State(TfrmServerGUI::ActionRefresh), (TActionState{"Refresh", 7, true}));
    EXPECT_TRUE(Window.StatusTexts.empty());
    EXPECT_FALSE(Form->Reflectors().IsRunning());
}

TEST_F(ServerGUITest, StartsAndStopsTheEnabledReflectors) {
    WriteFile(FileName(), TwoEnabled);
    Open();
    EXPECT_TRUE(Form->Actions().Trigger(TfrmServerGUI::ActionStartStop));
    EXPECT_TRUE(Window.Errors.empty());
    EXPECT_EQ(Window.StatusTexts.back(), "2 reflector(s) active");
    EXPECT_EQ(State(TfrmServerGUI::ActionStartStop), (TActionState{"Stop", 6, true}));
    EXPECT_FALSE(State(TfrmServerGUI::ActionConfig).Enabled);
    EXPECT_FALSE(Form->Actions().Trigger(TfrmServerGUI::ActionConfig));
    EXPECT_EQ(Window.ConfigRuns, 0);
    EXPECT_TRUE(Form->Actions().Trigger(TfrmServerGUI::ActionStartStop));
    EXPECT_EQ(Window.StatusTexts.back(), "0 reflector(s) active");
    EXPECT_EQ(State(TfrmServerGUI::ActionStartStop), (TActionState{"Start", 5, true}));
    EXPECT_TRUE(State(TfrmServerGUI::ActionConfig).Enabled);
}

TEST_F(ServerGUITest, StartWithNothingToStartFails) {
    for (const char* content : {"", "[Reflectors]\nOff=\n[Off]\nEnabled=0\n"}) {
        if (*content)
            WriteFile(FileName(), content);
        Window.Errors.clear();
        Open();
        Form->Actions().Trigger(TfrmServerGUI::ActionStartStop);
        EXPECT_EQ(Window.Errors, std::vector<std::string>{"Failed to start reflectors"});
        EXPECT_EQ(Window.StatusTexts.back(), "0 reflector(s) active");
        EXPECT_EQ(State(TfrmServerGUI::ActionStartStop).Caption, "Start");
    }
}

TEST_F(ServerGUITest, TheTimerAndRefreshSetTheStatusText) {
    WriteFile(FileName(), TwoEnabled);
    Open();
    EXPECT_EQ(TfrmServerGUI::TimerInterval, 30000);
    Form->TimerTimer();
    EXPECT_EQ(Window.StatusTexts, std::vector<std::string>{"0 reflector(s) active"});
    Form->Actions().Trigger(TfrmServerGUI::ActionRefresh);
    EXPECT_EQ(Window.StatusTexts.size(), 2u);
}

TEST_F(ServerGUITest, ConfigReloadsTheFileWhenTheWindowCloses) {
    WriteFile(FileName(), TwoEnabled);
    Open();
    Window.ConfigWindow = [&] { WriteFile(FileName(), "[Reflectors]\nOnly=\n[Only]\nMappedPort=1\n"); };
    EXPECT_TRUE(Form->Actions().Trigger(TfrmServerGUI::ActionConfig));
    EXPECT_EQ(Window.ConfigRuns, 1);
    ASSERT_EQ(Form->Reflectors().Settings().size(), 1u);
    EXPECT_EQ(Form->Reflectors().Settings()[0]->ReflectorName(), "Only");
}

} // namespace
