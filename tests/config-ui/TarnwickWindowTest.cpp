// The configuration window's behaviour against a stand-in window and service
// manager, on a settings file in a folder of the test's own.

#include "FakeWindows.h"
#include "TestSupport.h"
#include "platform/Files.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::FileExists;
using testsupport::ReadFile;
using testsupport::WriteFile;

const char* const TwoReflectors = "[Reflectors]\nWeb=\nDns=\n"
                                  "[Web]\nEnabled=1\nType=0\nMappedPort=80\nMappedHost=backend\n"
                                  "[Web.Bindings]\nWeb.Bindings.0=\n[Web.Bindings.0]\nIP=0.0.0.0\nPort=8080\n"
                                  "[Dns]\nEnabled=1\nType=1\nMappedPort=53\nMappedHost=127.0.0.1\n";

struct TarnwickWindowTest : ::testing::Test {
    testsupport::TTempFolder Folder;
    testsupport::TScopedEnv AppData{"TARNWICK_COMMON_APPDATA", Folder.Path()};
    fakes::TServiceManager Services;
    fakes::TTarnwickWindow Window;
    std::unique_ptr<TfrmTarnwick> Form;

    TarnwickWindowTest() {
        std::filesystem::create_directories(platform::PathFromUtf8(Folder.File("Tarnwick")));
    }

    std::string FileName() const { return Folder.File("Tarnwick") + "/reflectors.ini"; }
    // Creates the window (after the test has put the file in place) and activates it.
    void Open() {
        Form = std::make_unique<TfrmTarnwick>(Window, &Services);
        Form->FormCreate();
        Form->FormActivate();
    }
    void ShowReflectors() {
        Window.Page = TfrmTarnwick::tabReflectors;
        Form->PageControlReflectorsChange();
    }
    const TActionState& State(TfrmTarnwick::TAction AAction) {
        Form->Actions().Update(AAction);
        return Form->Actions().State(AAction);
    }
    TStringList Names() {
        TStringList names;
        for (const auto& settings : Form->Reflectors().Settings())
            names.push_back(settings->ReflectorName());
        return names;
    }
    // An editor that fills in a valid new reflector named AName.
    static std::function<bool(TReflectorSettings&)> Adds(const std::string& AName) {
        return [AName](TReflectorSettings& ASettings) {
            ASettings.SetReflectorName(AName);
            ASettings.SetMappedPort(7);
            ASettings.AddBindings("127.0.0.1", 7007);
            return true;
        };
    }
};

TEST_F(TarnwickWindowTest, OpensOnTheGeneralTabAndFillsTheListOnTheReflectorsTab) {
    Form = std::make_unique<TfrmTarnwick>(Window, &Services);
    WriteFile(FileName(), TwoReflectors);
    Form->FormCreate();
    EXPECT_EQ(Window.Page, TfrmTarnwick::tabGeneral);
    EXPECT_TRUE(Form->Reflectors().Settings().empty()); // nothing loaded before the first activation
    Form->FormActivate();
    EXPECT_EQ(Names(), (TStringList{"Web", "Dns"}));
    EXPECT_EQ(Window.RowsShown, 0);
    // Refresh on another tab does nothing.
    Form->Actions().Trigger(TfrmTarnwick::ActionRefresh);
    EXPECT_EQ(Window.RowsShown, 0);
    ShowReflectors();
    EXPECT_EQ(Window.Rows,
              (std::vector<TReflectorRow>{{"Web", "backend", "80"}, {"Dns", "127.0.0.1", "53"}}));
    // Later activations read nothing.
    WriteFile(FileName(), "[Reflectors]\nOther=\n");
    Form->FormActivate();
    EXPECT_EQ(Names(), (TStringList{"Web", "Dns"}));
}

TEST_F(TarnwickWindowTest, EnableRules) {
    WriteFile(FileName(), TwoReflectors);
    Open();
    ShowReflectors();
    const struct {
        bool Installed;
        std::uint32_t State;
        int Selected;
        bool Add, EditDelete;
        const char* Caption;
        int Image;
    } cases[] = {
        {true, scm::Stopped, -1, true, false, "Start", 5},
        {true, scm::Stopped, 0, true, true, "Start", 5},
        {true, scm::Stopped, 1, true, true, "Start", 5},
        {true, scm::Stopped, 2, true, false, "Start", 5}, // a row without a settings object
        {false, scm::Stopped, 0, true, true, "Start", 5}, // not installed counts as not running
        {true, scm::Running, -1, false, false, "Stop", 6},
        {true, scm::Running, 0, false, false, "Stop", 6},
        {true, scm::Paused, 0, false, false, "Stop", 6},
        {true, scm::StartPending, 0, false, false, "Stop", 6},
        {true, scm::StopPending, 0, false, false, "Stop", 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.State) + " selected " + std::to_string(c.Selected));
        Services.Installed = c.Installed;
        Services.State = c.State;
        Window.Selected = c.Selected;
        EXPECT_EQ(State(TfrmTarnwick::ActionAdd).Enabled, c.Add);
        EXPECT_EQ(State(TfrmTarnwick::ActionEdit).Enabled, c.EditDelete);
        EXPECT_EQ(State(TfrmTarnwick::ActionDelete).Enabled, c.EditDelete);
        EXPECT_EQ(State(TfrmTarnwick::ActionStartStopService), (TActionState{c.Caption, c.Image, true}));
        EXPECT_TRUE(State(TfrmTarnwick::ActionRefresh).Enabled);
    }
}

TEST_F(TarnwickWindowTest, WhileTheServiceRunsDoubleClickEditsNothing) {
    WriteFile(FileName(), TwoReflectors);
    Open();
    ShowReflectors();
    Services.State = scm::Running;
    Window.Selected = 0;
    Form->ListViewReflectorsDblClick();
    EXPECT_EQ(Window.EditorRuns, 0);
    Services.State = scm::Stopped;
    Window.Selected = 0;
    Form->ListViewReflectorsDblClick();
    EXPECT_EQ(Window.EditorRuns, 1);
}

TEST_F(TarnwickWindowTest, WithoutAFileTheFirstAddCreatesIt) {
    Open();
    ShowReflectors();
    EXPECT_TRUE(Window.Rows.empty());
    Window.Editor = Adds("Echo");
    Form->Actions().Trigger(TfrmTarnwick::ActionAdd);
    EXPECT_EQ(Window.Rows, (std::vector<TReflectorRow>{{"Echo", "localhost", "7"}}));
    const std::string saved = ReadFile(FileName());
    EXPECT_NE(saved.find("[Echo.Bindings.0]"), std::string::npos);
    EXPECT_NE(saved.find("Port=7007"), std::string::npos);
}

TEST_F(TarnwickWindowTest, AddAppendsAndSaves_EditSavesInPlace_CancelSavesNothing) {
    WriteFile(FileName(), TwoReflectors);
    Open();
    ShowReflectors();
    // Add cancelled: set and file unchanged.
    Window.Editor = [](TReflectorSettings& ASettings) {
        ASettings.SetReflectorName("Dropped");
        return false;
    };
    Form->Actions().Trigger(TfrmTarnwick::ActionAdd);
    EXPECT_EQ(Names(), (TStringList{"Web", "Dns"}));
    EXPECT_EQ(ReadFile(FileName()), TwoReflectors);
    // Add saved: appended at the end; the editor was told the other names.
    Window.Editor = Adds("Echo");
    Form->Actions().Trigger(TfrmTarnwick::ActionAdd);
    EXPECT_EQ(Window.EditorOtherNames, (TStringList{"Web", "Dns"}));
    EXPECT_EQ(Names(), (TStringList{"Web", "Dns", "Echo"}));
    EXPECT_NE(ReadFile(FileName()).find("Echo="), std::string::npos);
    // Edit cancelled: nothing saved.
    const std::string before = ReadFile(FileName());
    Window.Selected = 0;
    Window.Editor = [](TReflectorSettings&) { return false; };
    Form->Actions().Trigger(TfrmTarnwick::ActionEdit);
    EXPECT_EQ(ReadFile(FileName()), before);
    // Edit saved: the live object changed and the file written.
    Window.Selected = 1;
    Window.Editor = [](TReflectorSettings& ASettings) {
        ASettings.SetMappedPort(5353);
        return true;
    };
    Form->Actions().Trigger(TfrmTarnwick::ActionEdit);
    EXPECT_EQ(Window.EditorOtherNames, (TStringList{"Web", "Echo"}));
    EXPECT_EQ(Window.Rows[1], (TReflectorRow{"Dns", "127.0.0.1", "5353"}));
    EXPECT_NE(ReadFile(FileName()).find("MappedPort=5353"), std::string::npos);
}

TEST_F(TarnwickWindowTest, DeleteAsksWithTheNameInDoubleQuotes) {
    WriteFile(FileName(), TwoReflectors);
    Open();
    ShowReflectors();
    Window.Selected = 0;
    Window.ConfirmAnswer = false;
    const int shown = Window.RowsShown;
    Form->Actions().Trigger(TfrmTarnwick::ActionDelete);
    EXPECT_EQ(Window.Confirmations, std::vector<std::string>{"Delete \"Web\"?"});
    EXPECT_EQ(Names(), (TStringList{"Web", "Dns"}));
    EXPECT_EQ(ReadFile(FileName()), TwoReflectors);
    EXPECT_EQ(Window.RowsShown, shown + 1); // rebuilt all the same
    Window.Selected = 0;
    Window.ConfirmAnswer = true;
    Form->Actions().Trigger(TfrmTarnwick::ActionDelete);
    EXPECT_EQ(Names(), TStringList{"Dns"});
    EXPECT_EQ(Window.Rows, (std::vector<TReflectorRow>{{"Dns", "127.0.0.1", "53"}}));
    const std::string saved = ReadFile(FileName());
    EXPECT_EQ(saved.find("Web"), std::string::npos);
}

// Mend: one update pass asks the service manager once, not once per action;
// a change of the service's state shows at the next pass.
TEST_F(TarnwickWindowTest, AnUpdatePassAsksTheServiceManagerOnce) {
    WriteFile(FileName(), TwoReflectors);
    Open();
    ShowReflectors();
    Window.Selected = 0;
    // A pass over the four actions that ask costs what asking for one does.
    int before = Services.Queries;
    Form->Actions().Update(TfrmTarnwick::ActionAdd);
    const int oneAsk = Services.Queries - before;
    before = Services.Queries;
    Form->Actions().UpdateAll();
    EXPECT_EQ(Services.Queries - before, oneAsk);
    EXPECT_TRUE(Form->Actions().State(TfrmTarnwick::ActionEdit).Enabled);
    Services.State = scm::Running;
    Form->Actions().UpdateAll();
    EXPECT_FALSE(Form->Actions().State(TfrmTarnwick::ActionAdd).Enabled);
    EXPECT_FALSE(Form->Actions().State(TfrmTarnwick::ActionDelete).Enabled);
    EXPECT_EQ(Form->Actions().State(TfrmTarnwick::ActionStartStopService).Caption, "Stop");
}

TEST_F(TarnwickWindowTest, RefreshRebuildsTheListAndClearsTheSelection) {
    WriteFile(FileName(), TwoReflectors);
    Open();
    ShowReflectors();
    Window.Selected = 1;
    Form->Actions().Trigger(TfrmTarnwick::ActionRefresh);
    EXPECT_EQ(Window.Selected, -1);
    EXPECT_FALSE(State(TfrmTarnwick::ActionEdit).Enabled);
}

// Mend: a file that failed to load part-way is never overwritten with the part read.
TEST_F(TarnwickWindowTest, APartlyLoadedFileIsNotOverwrittenUntilItLoads) {
    const std::string broken = "[Reflectors]\nFirst=\n=\nThird=\n[First]\nMappedPort=80\n";
    WriteFile(FileName(), broken);
    Open();
    ASSERT_EQ(Window.Errors.size(), 1u);
    EXPECT_NE(Window.Errors[0].find("Name has not been specified"), std::string::npos);
    EXPECT_NE(Window.Errors[0].find(Form->Reflectors().FileName()), std::string::npos);
    EXPECT_FALSE(Form->Loaded());
    // Opening the Reflectors tab shows what was read, without the error again.
    ShowReflectors();
    EXPECT_EQ(Window.Errors.size(), 1u);
    EXPECT_EQ(Window.Rows.size(), 1u); // what was read is shown
    Window.Selected = 0;
    EXPECT_FALSE(State(TfrmTarnwick::ActionAdd).Enabled);
    EXPECT_FALSE(State(TfrmTarnwick::ActionEdit).Enabled);
    EXPECT_FALSE(State(TfrmTarnwick::ActionDelete).Enabled);
    Window.Editor = Adds("Echo");
    Form->Actions().Trigger(TfrmTarnwick::ActionAdd);
    EXPECT_EQ(Window.EditorRuns, 0);
    EXPECT_EQ(ReadFile(FileName()), broken);
    // Still broken: Refresh tries again, and says so.
    Form->Actions().Trigger(TfrmTarnwick::ActionRefresh);
    EXPECT_EQ(Window.Errors.size(), 2u);
    // Corrected outside: Refresh loads it and changes are possible again.
    WriteFile(FileName(), TwoReflectors);
    Form->Actions().Trigger(TfrmTarnwick::ActionRefresh);
    EXPECT_TRUE(Form->Loaded());
    EXPECT_EQ(Window.Rows.size(), 2u);
    Form->Actions().Trigger(TfrmTarnwick::ActionAdd);
    EXPECT_EQ(Names(), (TStringList{"Web", "Dns", "Echo"}));
    EXPECT_NE(ReadFile(FileName()).find("Echo="), std::string::npos);
}

// Mend: a file changed by another program is not replaced without asking.
TEST_F(TarnwickWindowTest, AFileChangedOutsideIsNotReplacedWithoutAsking) {
    const std::string theirs = "[Reflectors]\nTheirs=\n[Theirs]\nMappedPort=1\n";
    const struct {
        int Choice;
        TStringList Names;
        bool FileIsTheirs;
    } cases[] = {
        {0, {"Theirs"}, true},              // Reload: the file's content, this change dropped
        {1, {"Web", "Dns", "Echo"}, false}, // Replace: this window's set written
        {2, {"Web", "Dns", "Echo"}, true},  // Cancel: the change kept unsaved
        {-1, {"Web", "Dns", "Echo"}, true}, // the box closed: as Cancel
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Choice);
        WriteFile(FileName(), TwoReflectors);
        Window.Choices.clear();
        Open();
        ShowReflectors();
        WriteFile(FileName(), theirs);
        Window.ChooseAnswer = c.Choice;
        Window.Editor = Adds("Echo");
        Form->Actions().Trigger(TfrmTarnwick::ActionAdd);
        ASSERT_EQ(Window.Choices.size(), 1u);
        EXPECT_NE(Window.Choices[0].find("changed by another program"), std::string::npos);
        EXPECT_EQ(Names(), c.Names);
        EXPECT_EQ(ReadFile(FileName()) == theirs, c.FileIsTheirs);
        // A change kept unsaved shows in the caption, and closing asks first.
        const bool unsaved = c.Choice > 1 || c.Choice < 0;
        EXPECT_EQ(Form->Unsaved(), unsaved);
        EXPECT_EQ(Window.Caption, unsaved ? TfrmTarnwick::UnsavedCaption : TfrmTarnwick::Caption);
        Window.Confirmations.clear();
        Window.ConfirmAnswer = false;
        EXPECT_EQ(Form->CanClose(), !unsaved);
        EXPECT_EQ(Window.Confirmations.size(), unsaved ? 1u : 0u);
        Window.ConfirmAnswer = true;
        EXPECT_TRUE(Form->CanClose());
    }
    // After Cancel the next save asks again; a save after Reload or Replace does not.
    Window.ChooseAnswer = 1;
    Window.Selected = 0;
    Window.ConfirmAnswer = true;
    Form->Actions().Trigger(TfrmTarnwick::ActionDelete);
    EXPECT_EQ(Window.Choices.size(), 2u);
    EXPECT_EQ(Names(), (TStringList{"Dns", "Echo"}));
    Window.Selected = 0;
    Form->Actions().Trigger(TfrmTarnwick::ActionDelete);
    EXPECT_EQ(Window.Choices.size(), 2u);
    EXPECT_EQ(Names(), TStringList{"Echo"});
    EXPECT_NE(ReadFile(FileName()).find("Echo="), std::string::npos);
    // Saved at last: the caption says nothing more, and closing does not ask.
    EXPECT_FALSE(Form->Unsaved());
    EXPECT_EQ(Window.Caption, TfrmTarnwick::Caption);
    Window.Confirmations.clear();
    EXPECT_TRUE(Form->CanClose());
    EXPECT_TRUE(Window.Confirmations.empty());
}

TEST_F(TarnwickWindowTest, AFileDeletedOutsideCountsAsChanged) {
    WriteFile(FileName(), TwoReflectors);
    Open();
    std::filesystem::remove(FileName());
    Window.ChooseAnswer = 2;
    Window.Editor = Adds("Echo");
    Window.Page = TfrmTarnwick::tabReflectors;
    Form->Actions().Trigger(TfrmTarnwick::ActionAdd);
    EXPECT_EQ(Window.Choices.size(), 1u);
    EXPECT_FALSE(FileExists(FileName()));
}

// Mend: a failed start or stop is shown with the system's reason; the button
// then shows the state the manager reports.
TEST_F(TarnwickWindowTest, ServiceStartAndStop) {
    const struct {
        bool Installed;
        std::uint32_t State, StartError, StopError;
        std::uint32_t After;
        const char* Error; // empty: none shown
        const char* Caption;
    } cases[] = {
        {true, scm::Stopped, 0, 0, scm::Running, "", "Stop"},
        {true, scm::Running, 0, 0, scm::Stopped, "", "Start"},
        {true, scm::Stopped, 5, 0, scm::Stopped,
         "Failed to start the service \"TarnwickService\": system text 5", "Start"},
        {true, scm::Running, 0, 5, scm::Running,
         "Failed to stop the service \"TarnwickService\": system text 5", "Stop"},
        {false, scm::Stopped, 0, 0, scm::Stopped,
         "Failed to start the service \"TarnwickService\": the service is not installed or cannot be opened",
         "Start"},
    };
    Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        Services.Installed = c.Installed;
        Services.State = c.State;
        Services.StartError = c.StartError;
        Services.StopError = c.StopError;
        Window.Errors.clear();
        EXPECT_TRUE(Form->Actions().Trigger(TfrmTarnwick::ActionStartStopService));
        EXPECT_EQ(Services.State, c.After);
        EXPECT_NE(Window.WorkThread, std::this_thread::get_id());
        if (*c.Error)
            EXPECT_EQ(Window.Errors, std::vector<std::string>{c.Error});
        else
            EXPECT_TRUE(Window.Errors.empty());
        EXPECT_EQ(Form->Actions().State(TfrmTarnwick::ActionStartStopService).Caption, c.Caption);
    }
}

// Mend: the start or stop wait runs off the user-interface thread, and the
// window takes no other command until it ends.
TEST_F(TarnwickWindowTest, TheWindowIsBusyAndTakesNoCommandWhileTheServiceStarts) {
    WriteFile(FileName(), TwoReflectors);
    Open();
    ShowReflectors();
    Window.DeferBackground = true;
    Form->Actions().Trigger(TfrmTarnwick::ActionStartStopService);
    EXPECT_TRUE(Form->Busy());
    EXPECT_EQ(Window.BusyText, "Starting the service \"TarnwickService\"...");
    EXPECT_EQ(Services.State, scm::Stopped); // the work has not run on this thread
    Window.Selected = 0;
    for (const auto action : {TfrmTarnwick::ActionAdd, TfrmTarnwick::ActionEdit, TfrmTarnwick::ActionDelete,
                              TfrmTarnwick::ActionStartStopService, TfrmTarnwick::ActionRefresh}) {
        EXPECT_FALSE(Form->Actions().Trigger(action)) << action;
        EXPECT_FALSE(Form->Actions().State(action).Enabled) << action;
    }
    EXPECT_EQ(Window.EditorRuns, 0);
    EXPECT_TRUE(Window.Confirmations.empty());
    Window.FinishBackground();
    EXPECT_FALSE(Form->Busy());
    EXPECT_EQ(Services.State, scm::Running);
    EXPECT_EQ(Form->Actions().State(TfrmTarnwick::ActionStartStopService), (TActionState{"Stop", 6, true}));
    EXPECT_TRUE(Form->Actions().State(TfrmTarnwick::ActionRefresh).Enabled);
}

TEST_F(TarnwickWindowTest, ActionsCarryTheirCaptionsAndImages) {
    Open();
    auto& actions = Form->Actions();
    EXPECT_EQ(actions.State(TfrmTarnwick::ActionAdd).Caption, "Add");
    EXPECT_EQ(actions.State(TfrmTarnwick::ActionAdd).ImageIndex, 0);
    EXPECT_EQ(actions.State(TfrmTarnwick::ActionEdit).Caption, "Edit");
    EXPECT_EQ(actions.State(TfrmTarnwick::ActionEdit).ImageIndex, 1);
    EXPECT_EQ(actions.State(TfrmTarnwick::ActionDelete).Caption, "Delete");
    EXPECT_EQ(actions.State(TfrmTarnwick::ActionDelete).ImageIndex, 2);
    EXPECT_EQ(actions.State(TfrmTarnwick::ActionRefresh).Caption, "Refresh");
    EXPECT_EQ(actions.State(TfrmTarnwick::ActionRefresh).ImageIndex, 7);
}

} // namespace

// The list's last column shows which reflectors keep clients out.
TEST(TarnwickWindowClientLimits, TheListShowsWhichReflectorsAreRestricted) {
    struct TCase {
        TReflectorType Type;
        const char* List;
        std::int32_t Limit;
        const char* Shown;
    };
    const TCase cases[] = {
        {refTCP, "", 0, ""},
        {refTCP, "  ", 0, ""},
        {refTCP, "10.0.0.0/8", 0, "listed only"},
        {refTCP, "", 200, "at most 200"},
        {refTCP, "::1", 5, "listed only, at most 5"},
        {refUDP, "::1", 5, "listed only"},
        {refUDP, "", 5, ""},
    };
    for (const TCase& c : cases) {
        TReflectorSettings settings;
        settings.SetReflectorType(c.Type);
        settings.SetAllowedClients(c.List);
        settings.SetMaxConnections(c.Limit);
        EXPECT_EQ(TfrmTarnwick::ClientLimitsText(settings), c.Shown) << c.List << " " << c.Limit;
    }
}
