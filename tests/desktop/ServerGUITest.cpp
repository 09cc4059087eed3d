// The desktop host window's behaviour against a stand-in window, running real
// reflectors on loopback ports the system picks.

#include "../config-ui/FakeWindows.h"
#include "TestSupport.h"
#include "config-ui/dmReflectorU.h"
#include "platform/Files.h"
#include "service/ControlChannel.h"
#include "service/ServiceStatus.h"

#include <gtest/gtest.h>

#include <filesystem>

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using testsupport::WriteFile;

// Two enabled TCP reflectors and a disabled one, on ports the system picks.
const char* const TwoEnabled = "[Reflectors]\nOne=\nTwo=\nOff=\n"
                               "[One]\nMappedPort=9\nMappedHost=127.0.0.1\n"
                               "[One.Bindings]\nOne.Bindings.0=\n[One.Bindings.0]\nIP=127.0.0.1\nPort=0\n"
                               "[Two]\nMappedPort=9\nMappedHost=127.0.0.1\n"
                               "[Two.Bindings]\nTwo.Bindings.0=\n[Two.Bindings.0]\nIP=127.0.0.1\nPort=0\n"
                               "[Off]\nEnabled=0\nMappedPort=9\n";

// Each test runs on its own temporary data folder. The usual order is to write reflectors.ini,
// call Open(), then trigger actions and read what reached the fake window. Member order matters:
// Folder comes first because AppData uses its path, and Form comes last so that it is destroyed
// while its window and folder still exist.
struct ServerGUITest : ::testing::Test {
    testsupport::TTempFolder Folder;
    testsupport::TScopedEnv AppData{"TARNWICK_COMMON_APPDATA", Folder.Path()};
    fakes::TServerGUIWindow Window;
    std::unique_ptr<TfrmServerGUI> Form;

    ServerGUITest() { std::filesystem::create_directories(platform::PathFromUtf8(Folder.File("Tarnwick"))); }
    std::string FileName() const { return Folder.File("Tarnwick") + "/reflectors.ini"; }
    // Call this after the settings are written, since the form has read them by the time it
    // returns. A second call builds the new form before the old one is destroyed, and both share
    // the same Window.
    void Open() {
        Form = std::make_unique<TfrmServerGUI>(Window);
        Form->FormCreate();
        // The tests read State() straight after Open(), so the action states are brought up to
        // date here.
        Form->Actions().UpdateAll();
    }
    const TActionState& State(TfrmServerGUI::TAction AAction) { return Form->Actions().State(AAction); }
};

TEST_F(ServerGUITest, RightAfterStartNothingRuns) {
    WriteFile(FileName(), TwoEnabled);
    Open();
    // The disabled reflector is loaded as well; it is left out when the reflectors start, not when
    // the file is read.
    EXPECT_EQ(Form->Reflectors().Settings().size(), 3u);
    EXPECT_EQ(State(TfrmServerGUI::ActionStartStop), (TActionState{"Start", 5, true}));
    EXPECT_EQ(State(TfrmServerGUI::ActionConfig), (TActionState{"Config", 1, true}));
    EXPECT_EQ(State(TfrmServerGUI::ActionRefresh), (TActionState{"Refresh", 7, true}));
    // Opening sets no status text. The first one comes from the timer or from an action.
    EXPECT_TRUE(Window.StatusTexts.empty());
    EXPECT_FALSE(Form->Reflectors().IsRunning());
}

TEST_F(ServerGUITest, StartsAndStopsTheEnabledReflectors) {
    WriteFile(FileName(), TwoEnabled);
    Open();
    EXPECT_TRUE(Form->Actions().Trigger(TfrmServerGUI::ActionStartStop));
    EXPECT_TRUE(Window.Errors.empty());
    // Two of the three loaded reflectors, because Off has Enabled=0.
    EXPECT_EQ(Window.StatusTexts.back(), "2 reflector(s) active");
    EXPECT_EQ(State(TfrmServerGUI::ActionStartStop), (TActionState{"Stop", 6, true}));
    EXPECT_FALSE(State(TfrmServerGUI::ActionConfig).Enabled);
    // Triggering a disabled action returns false and does not run it, so ConfigRuns stays at 0.
    EXPECT_FALSE(Form->Actions().Trigger(TfrmServerGUI::ActionConfig));
    EXPECT_EQ(Window.ConfigRuns, 0);
    // The same action now stops the reflectors, because it acts on whether they run.
    EXPECT_TRUE(Form->Actions().Trigger(TfrmServerGUI::ActionStartStop));
    EXPECT_EQ(Window.StatusTexts.back(), "0 reflector(s) active");
    EXPECT_EQ(State(TfrmServerGUI::ActionStartStop), (TActionState{"Start", 5, true}));
    EXPECT_TRUE(State(TfrmServerGUI::ActionConfig).Enabled);
}

// The Status button opens the status window whether or not reflectors run;
// what it shows follows them.
TEST_F(ServerGUITest, StatusShowsTheRunningReflectorsOrSaysNoneRuns) {
    WriteFile(FileName(), TwoEnabled);
    Open();
    EXPECT_EQ(State(TfrmServerGUI::ActionStatus), (TActionState{"Status", imgStatus, true, 'T'}));
    EXPECT_TRUE(Form->Actions().Trigger(TfrmServerGUI::ActionStatus));
    EXPECT_EQ(Window.StatusWindowShows, 1);
    EXPECT_EQ(Form->Status().Message, "No reflector is running");
    EXPECT_TRUE(Form->Status().Rows.empty());

    EXPECT_TRUE(Form->Actions().Trigger(TfrmServerGUI::ActionStartStop));
    EXPECT_TRUE(State(TfrmServerGUI::ActionStatus).Enabled);
    const TStatusView running = Form->Status();
    // Message and rows exclude each other: the text is empty as soon as there are rows to show.
    EXPECT_EQ(running.Message, "");
    // The count is asserted, not just expected, because the rows are indexed below.
    ASSERT_EQ(running.Rows.size(), 2u);
    for (const auto& row : running.Rows)
        ASSERT_EQ(row.size(), std::size(TStatusView::Columns));
    EXPECT_EQ(running.Rows[0][0], "One");
    EXPECT_EQ(running.Rows[1][0], "Two");
    // Cell 3 is skipped: it shows the binding, and with Port=0 its port number differs from run to
    // run.
    EXPECT_EQ((std::vector<std::string>{running.Rows[0][1], running.Rows[0][2], running.Rows[0][4]}),
              (std::vector<std::string>{"TCP", "running", "0"}));
    EXPECT_TRUE(Form->Actions().Trigger(TfrmServerGUI::ActionStartStop));
    EXPECT_EQ(Form->Status().Message, "No reflector is running");
}

TEST_F(ServerGUITest, StartWithNothingToStartFails) {
    // The empty text means that no file is written. It has to come first, because the file of the
    // second round stays in the folder.
    for (const char* content : {"", "[Reflectors]\nOff=\n[Off]\nEnabled=0\n"}) {
        if (*content)
            WriteFile(FileName(), content);
        // The window outlives each form, so the first round's error would otherwise still be in
        // the list compared below.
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
    // The tick is called directly, so the test does not wait for the interval.
    Form->TimerTimer();
    EXPECT_EQ(Window.StatusTexts, std::vector<std::string>{"0 reflector(s) active"});
    Form->Actions().Trigger(TfrmServerGUI::ActionRefresh);
    // Refresh adds a text even when it says the same as the one before.
    EXPECT_EQ(Window.StatusTexts.size(), 2u);
}

TEST_F(ServerGUITest, ConfigReloadsTheFileWhenTheWindowCloses) {
    WriteFile(FileName(), TwoEnabled);
    Open();
    // This runs while the configuration window is open and replaces the three reflectors with one,
    // as a user saving there would.
    Window.ConfigWindow = [&] { WriteFile(FileName(), "[Reflectors]\nOnly=\n[Only]\nMappedPort=1\n"); };
    EXPECT_TRUE(Form->Actions().Trigger(TfrmServerGUI::ActionConfig));
    EXPECT_EQ(Window.ConfigRuns, 1);
    ASSERT_EQ(Form->Reflectors().Settings().size(), 1u);
    EXPECT_EQ(Form->Reflectors().Settings()[0]->ReflectorName(), "Only");
}

} // namespace

// The configuration window's Status tab asks the service through its control
// channel: its reflectors' rows, or why there are none.
TEST(ServiceStatusView, RowsFromTheRunningServiceOrWhyThereAreNone) {
    testsupport::TTempFolder folder;
#ifdef _WIN32
    // Pipe names are shared by the whole machine, so the process id keeps simultaneous test runs
    // apart. Elsewhere the path lies in this test's own folder.
    const std::string path = R"(\\.\pipe\TarnwickStatusViewTest-)" + std::to_string(GetCurrentProcessId());
#else
    const std::string path = folder.File("control");
#endif
    EXPECT_EQ(TStatusView::OfService(path).Message, "Tarnwick service is not running");
    TReflectorStatus web;
    web.Name = "Web";
    web.Running = true;
    web.Bindings = {{"127.0.0.1", 8080, true, ""}};
    web.Total = 3;
    web.BytesIn = 2048;
    web.NotAllowed = 6;
    // The channel's handler refers to this vector, so it is declared before the channel and
    // outlives it. Later answers show whatever it holds by then.
    std::vector<TReflectorStatus> status;
    TControlChannel channel(path, [&](const std::string& ARequest) { return ControlAnswer(ARequest, status); });
    channel.Start();
    // A service that answers with an empty list gets another message than one that does not
    // answer.
    EXPECT_EQ(TStatusView::OfService(path).Message, "The service runs no reflector");
    status = {web};
    const TStatusView view = TStatusView::OfService(path);
    EXPECT_EQ(view.Message, "");
    ASSERT_EQ(view.Rows.size(), 1u);
    // Total 3 lands in the sixth cell and NotAllowed 6 in the eighth. BytesIn 2048 is shown as
    // 2048 / 1024 = "2.0 KiB", and the unset outgoing count as "0 B".
    EXPECT_EQ(view.Rows[0], (std::vector<std::string>{"Web", "TCP", "running", "127.0.0.1:8080", "0", "3",
                                                      "0", "6", "0", "2.0 KiB", "0 B", ""}));
}
