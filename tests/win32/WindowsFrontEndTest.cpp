// The Win32 front end's real windows, driven by window messages as a user's
// gestures send them (button clicks, tool bar commands, typed characters,
// menu keys). A modal dialog or message box is answered by a script of steps
// that a thread timer runs inside its message loop.

#include "NetSupport.h"
#include "../config-ui/AddressEntryCases.h"

#include "config-ui/win32/BindingEditorWin32.h"
#include "engine/ToolsU.h"
#include "config-ui/win32/ReflectorEditorWin32.h"
#include "config-ui/win32/TarnwickWindowWin32.h"
#include "config-ui/win32/dmReflectorWin32.h"
#include "desktop/win32/ServerGUIWin32.h"
#include "platform/Files.h"
#include "servicecontrol/ServiceControlU.h"

#include <gtest/gtest.h>

#include <objidl.h>
#include <gdiplus.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>

using namespace win32ui;

namespace {

// Visible top-level windows of this thread with class AClass (any when null)
// and caption ACaption (any when null).
struct TWindowSearch {
    // A null class skips the class test. The caption has no such null: an empty string stands for
    // any, so a window without a caption cannot be asked for by that.
    const wchar_t* Class;
    std::string Caption;
    HWND Found = nullptr;
};

// Called by EnumThreadWindows for one window after another: TRUE goes on to the next, FALSE ends
// the search. The first window that passes the tests is therefore the one found, and Found stays
// null when none does.
BOOL CALLBACK MatchWindow(HWND AWindow, LPARAM ASearch) {
    auto& s = *reinterpret_cast<TWindowSearch*>(ASearch);
    // A dialog exists for a moment before it is shown. Passing over hidden windows makes a waiting
    // step hold back until the user could see the window too.
    if (!IsWindowVisible(AWindow))
        return TRUE;
    wchar_t className[64] = {};
    GetClassNameW(AWindow, className, 64);
    if (s.Class && lstrcmpW(className, s.Class) != 0)
        return TRUE;
    if (!s.Caption.empty() && ControlText(AWindow) != s.Caption)
        return TRUE;
    s.Found = AWindow;
    return FALSE;
}

// Searches the calling thread's windows, so it has to be called on the thread that made them;
// script steps are, as their timer runs there. The search record can live on the stack because
// EnumThreadWindows returns only when the enumeration is over.
HWND FindThreadWindow(const wchar_t* AClass, const std::string& ACaption = std::string()) {
    TWindowSearch search{AClass, ACaption};
    EnumThreadWindows(GetCurrentThreadId(), MatchWindow, reinterpret_cast<LPARAM>(&search));
    return search.Found;
}

// Null means "not there" and "there but disabled" alike, and a script step treats both as a reason
// to try again later. Only the first window with the caption is looked at.
HWND FindForm(const std::string& ACaption) {
    HWND form = FindThreadWindow(L"TarnwickForm", ACaption);
    // A form that has a dialog or box open over it is disabled: not its turn yet.
    return form && IsWindowEnabled(form) ? form : nullptr;
}

// #32770 is the system's window class for dialogs, message boxes among them, so the title tells
// one box from another.
HWND FindMessageBox(const std::string& ATitle) {
    return FindThreadWindow(L"#32770", ATitle);
}

// The message of a message box: its longest static text.
std::string MessageBoxText(HWND ABox) {
    std::string text;
    // Walks the box's direct children. The icon of a message box is a Static as well, which is why
    // the first Static cannot simply be taken. The result is empty when no Static has text.
    for (HWND child = GetWindow(ABox, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        wchar_t className[32] = {};
        GetClassNameW(child, className, 32);
        const std::string childText = ControlText(child);
        if (lstrcmpiW(className, L"Static") == 0 && childText.size() > text.size())
            text = childText;
    }
    return text;
}

// Posts the command, so the step that calls this returns before the form acts on it. If it were
// sent, a command that opens a dialog or box would run that window's loop inside the step, with
// the script still marked busy, and the step meant to answer it would never run.
void PostCommand(HWND AForm, int AAction) {
    PostMessageW(AForm, WM_COMMAND, MAKEWPARAM(ActionCommandBase + AAction, BN_CLICKED), 0);
}

// Sends the characters straight to ABox, one handled before the next. The target is fixed at the
// call: if the control moves the focus after the third digit, later characters of AText still go
// to ABox. The cast through unsigned char keeps characters above 127 from turning into huge values
// by sign extension.
void Type(HWND ABox, const std::string& AText) {
    for (const char c : AText)
        SendMessageW(ABox, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), 0);
}

// Finds the octet boxes from outside, by their place on the screen. Entries stay null if the
// address control has fewer than four children, and children past the fourth are left out.
std::array<HWND, 4> OctetBoxesOf(HWND ABindingEditor) {
    std::array<HWND, 4> boxes{};
    std::vector<std::pair<LONG, HWND>> found;
    const HWND address = GetDlgItem(ABindingEditor, TBindingEditorWin32::idIPAddress);
    for (HWND child = GetWindow(address, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        RECT rect;
        GetWindowRect(child, &rect);
        found.emplace_back(rect.left, child);
    }
    // The order in which GetWindow gives the children is their stacking order, not a reading
    // order. Sorting by the left edge makes boxes[0] the first octet and boxes[3] the last.
    std::sort(found.begin(), found.end());
    for (std::size_t i = 0; i < found.size() && i < 4; ++i)
        boxes[i] = found[i].second;
    return boxes;
}

// Reads a report list as the user sees it, row by row. The header's item count gives the number of
// columns, so a row has a cell, perhaps empty, for each column. A cell text is cut at 255
// characters.
std::vector<std::vector<std::string>> ListRows(HWND AList) {
    std::vector<std::vector<std::string>> rows;
    const int columns = Header_GetItemCount(ListView_GetHeader(AList));
    for (int row = 0; row < ListView_GetItemCount(AList); ++row) {
        std::vector<std::string> cells;
        for (int column = 0; column < columns; ++column) {
            wchar_t text[256] = {};
            ListView_GetItemText(AList, row, column, text, 256);
            cells.push_back(Narrow(text));
        }
        rows.push_back(cells);
    }
    return rows;
}

// Asks by command number, not position: the mask has no TBIF_BYINDEX, so the number passed is read
// as the button's command. The text stays empty if the tool bar has no such button.
std::string ToolButtonText(HWND AToolBar, int AAction) {
    wchar_t text[64] = {};
    TBBUTTONINFOW info{};
    info.cbSize = sizeof(info);
    info.dwMask = TBIF_TEXT;
    info.pszText = text;
    info.cchText = 64;
    SendMessageW(AToolBar, TB_GETBUTTONINFOW, ActionCommandBase + AAction, reinterpret_cast<LPARAM>(&info));
    return Narrow(text);
}

bool ToolButtonEnabled(HWND AToolBar, int AAction) {
    return SendMessageW(AToolBar, TB_ISBUTTONENABLED, ActionCommandBase + AAction, 0) != 0;
}

// Steps run one after the other from a thread timer, in whatever message loop
// is running (modal forms, message boxes, menus). A step returns false while
// what it waits for is not there yet.
class TScript {
public:
    using TStep = std::function<bool()>;

    // Adds a step at the end and returns the script, so calls can be chained in the order the user
    // would meet the windows. A step that returns false is run again from its start at a later
    // tick, so it must not change anything before it returns false.
    TScript& Then(TStep AStep) {
        FSteps.push_back(std::move(AStep));
        return *this;
    }
    // Waits for a visible form, then runs AAction on it.
    TScript& OnForm(const std::string& ACaption, std::function<void(HWND)> AAction) {
        // Caption and action are captured by value because the step runs long after this call
        // returned. What AAction itself captures by reference has to outlive Run.
        return Then([ACaption, AAction] {
            const HWND form = FindForm(ACaption);
            if (!form)
                return false;
            // Runs with the script marked busy. An action that needs to open something modal must
            // post the message for it, as PostCommand does, and leave the answer to a later step.
            AAction(form);
            return true;
        });
    }
    // Waits for a message box, notes its text in ATextOut, answers with AButton.
    TScript& OnBox(const std::string& ATitle, std::string* ATextOut, int AButton) {
        return Then([ATitle, ATextOut, AButton] {
            const HWND box = FindMessageBox(ATitle);
            if (!box)
                return false;
            // The text is read before the answer is posted, since the box is gone afterwards.
            // ATextOut may be null when the text does not matter; otherwise it must stay valid
            // until Run returns.
            if (ATextOut)
                *ATextOut = MessageBoxText(box);
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(AButton, BN_CLICKED), 0);
            return true;
        });
    }

    // Runs AGesture (which may enter modal loops) and keeps the timer going
    // until every step ran or the deadline passed; then leftover windows are
    // closed so that the gesture returns.
    void Run(const std::function<void()>& AGesture, std::chrono::seconds AWait = std::chrono::seconds(20)) {
        // The deadline covers the gesture and the loop after it together, and it has to be set
        // before the timer starts, as Tick compares against it.
        FDeadline = std::chrono::steady_clock::now() + AWait;
        Current = this;
        // A timer without a window: its messages go to the thread's queue, and whichever loop
        // dispatches them calls Tick. That is how steps get to run inside modal loops that this
        // code does not control. The system chooses the timer's number, so it is kept for
        // KillTimer.
        const UINT_PTR timer = SetTimer(nullptr, 0, 20, Tick);
        AGesture();
        // Steps after the gesture's own loops ended run in this loop.
        while (!FSteps.empty() && std::chrono::steady_clock::now() < FDeadline) {
            MSG message;
            // Zero means a quit message and a negative result an error; both end the loop with
            // steps left over. Otherwise the timer's messages keep this call from blocking past
            // the deadline.
            if (GetMessageW(&message, nullptr, 0, 0) <= 0)
                break;
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        KillTimer(nullptr, timer);
        Current = nullptr;
    }
    // False means that the deadline passed or the loop ended early. The tests check this first,
    // because what the steps were to note down may then be incomplete.
    bool Finished() const { return FSteps.empty(); }

private:
    // A timer procedure gets no pointer of the caller's, so the script is found through Current.
    // It can be entered again when a step runs messages itself; FBusy turns such a nested call
    // away, so no step starts inside another.
    static void CALLBACK Tick(HWND, UINT, UINT_PTR, DWORD) {
        TScript* script = Current;
        if (!script || script->FBusy)
            return;
        script->FBusy = true;
        if (std::chrono::steady_clock::now() >= script->FDeadline) {
            // Unblock the gesture: end menus, answer boxes, close forms.
            EndMenu();
            // One box and one form at most are asked to close in a tick. Nested windows go one
            // after the other, as the timer keeps ticking while the gesture is still inside a
            // modal loop. The steps stay in the queue, so Finished reports the failure.
            for (const wchar_t* windowClass : {L"#32770", L"TarnwickForm"})
                if (const HWND window = FindThreadWindow(windowClass))
                    PostMessageW(window, WM_CLOSE, 0, 0);
        } else {
            // Several steps can run in one tick. That is no race with a box just answered: until
            // it has closed, the form under it is disabled, FindForm gives null and the step
            // waits. A step is taken off the queue only after it returned true.
            while (!script->FSteps.empty() && script->FSteps.front()())
                script->FSteps.pop_front();
        }
        script->FBusy = false;
    }

    // The script being run, null between runs. There is one for the whole program, so scripts
    // cannot be nested or run on two threads at once.
    static inline TScript* Current = nullptr;
    std::deque<TStep> FSteps;
    std::chrono::steady_clock::time_point FDeadline;
    // Set while Tick is working through a step or the clean-up, to guard against being entered
    // again from an inner message loop.
    bool FBusy = false;
};

// The machine-wide settings file, as the programs use it: removed before and after each test.
class Win32WindowsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitializeApplication("Tarnwick"); }
    // Removing a file that does not exist is no error here; other failures throw and fail the
    // test. Every test thus starts with no reflectors unless it writes some itself.
    void SetUp() override { std::filesystem::remove(SettingsPath()); }
    void TearDown() override { std::filesystem::remove(SettingsPath()); }

    // Asks the engine for the name instead of building it, so the tests look at the same file as
    // the windows even when the data folder is set elsewhere.
    static std::string SettingsFile() {
        TReflectors reflectors;
        return reflectors.FileName();
    }
    static std::filesystem::path SettingsPath() { return platform::PathFromUtf8(SettingsFile()); }

    // An entry is name, target host, target port, binding address, binding port. Each reflector
    // gets exactly one binding, and AType holds for all of them.
    static void WriteSettings(const std::vector<std::tuple<std::string, std::string, int, std::string, int>>& AEntries,
                              TReflectorType AType = refTCP) {
        // Filled without loading the file first, so reflectors written earlier are not carried
        // over into the list that is saved.
        TReflectors reflectors;
        for (const auto& [name, host, port, bindIP, bindPort] : AEntries) {
            auto settings = std::make_unique<TReflectorSettings>();
            settings->SetReflectorName(name);
            settings->SetMappedHost(host);
            settings->SetMappedPort(port);
            settings->SetReflectorType(AType);
            settings->AddBindings(bindIP, bindPort);
            reflectors.Settings().push_back(std::move(settings));
        }
        reflectors.SaveSettings();
    }

    // Loads into an object of its own, so a test that uses it checks what reached the file and not
    // what a window still has in memory.
    static std::unique_ptr<TReflectors> ReadSettings() {
        auto reflectors = std::make_unique<TReflectors>();
        reflectors->LoadSettings();
        return reflectors;
    }

    // Shows the list window and opens its Reflectors tab as a user's click does.
    static void OpenReflectorsTab(TTarnwickWindowWin32& AWindow) {
        // The system may refuse to bring a window to the front, so the activation message is also
        // sent by hand: the window's handling of it runs either way.
        ShowWindow(AWindow.Handle(), SW_SHOW);
        SetForegroundWindow(AWindow.Handle());
        SendMessageW(AWindow.Handle(), WM_ACTIVATE, WA_ACTIVE, 0);
        // Unlike setting the selection, moving the tab control's focus notifies the parent window
        // of the change, so the page is switched by the window's own code. The window shows its
        // rows after this call.
        TabCtrl_SetCurFocus(GetDlgItem(AWindow.Handle(), TTarnwickWindowWin32::idPages), TfrmTarnwick::tabReflectors);
    }
};

TEST_F(Win32WindowsTest, SettingsFileIsTheMachineWideOne) {
    std::string expected = "C:\\ProgramData\\Tarnwick\\reflectors.ini";
    const char* own = std::getenv("TARNWICK_COMMON_APPDATA");
    if (own && *own)
        GTEST_SKIP() << "a data folder of one's own is set";
    // Windows paths ignore case, so both sides are put in capitals, in place. One side is made a
    // std::string so that characters are compared and not two pointers.
    EXPECT_EQ(CharUpperA(SettingsFile().data()), std::string(CharUpperA(expected.data())));
}

// One pass from the empty list to the saved file: a refused Save, a binding typed by hand, a
// binding chosen from the menu, then a Save that is accepted. The steps only note what they see;
// the comparisons come after the run, when all windows have closed.
TEST_F(Win32WindowsTest, AddReflectorThroughTheListWindowAndBothDialogs) {
    TTarnwickWindowWin32 window;
    OpenReflectorsTab(window);
    const HWND list = GetDlgItem(window.Handle(), TTarnwickWindowWin32::idReflectors);
    ASSERT_TRUE(ListRows(list).empty());

    std::string missingBindings;
    std::string portShown;
    std::string typedAddress;
    std::vector<std::vector<std::string>> rowsAfterFirst;
    std::string menuAddress;
    std::vector<std::vector<std::string>> rowsAfterSecond;
    TScript script;
    script
        .OnForm("Reflector Editor",
                [](HWND AEditor) {
                    // Name, host and port are complete but there is no binding yet, so Save has to
                    // answer with the error box of the next step.
                    SetWindowTextW(GetDlgItem(AEditor, TReflectorEditorWin32::idName), L"Echo");
                    SetWindowTextW(GetDlgItem(AEditor, TReflectorEditorWin32::idHost), L"127.0.0.1");
                    SetWindowTextW(GetDlgItem(AEditor, TReflectorEditorWin32::idPort), L"7000");
                    PostCommand(AEditor, TfrmReflectorEditor::ActionSave);
                })
        .OnBox("Error", &missingBindings, IDOK)
        .OnForm("Reflector Editor",
                [](HWND AEditor) { PostCommand(AEditor, TfrmReflectorEditor::ActionAddBinding); })
        // Typing an address into the octet boxes.
        .OnForm("Binding",
                [&](HWND ABinding) {
                    // Read before anything is typed: a new binding is offered the port given for
                    // the reflector, 7000.
                    portShown = ControlText(GetDlgItem(ABinding, TBindingEditorWin32::idPort));
                    const auto boxes = OctetBoxesOf(ABinding);
                    SetFocus(boxes[0]);
                    // Selects the whole content, so the typed digits replace it instead of being
                    // added to it.
                    SendMessageW(boxes[0], EM_SETSEL, 0, -1);
                    Type(boxes[0], "192");
                    // The third digit of "192" has moved the focus to the second box, and "168"
                    // moves it on to the third. Typing into whatever has the focus therefore
                    // checks the moves as well.
                    Type(GetFocus(), "168");
                    Type(GetFocus(), "010");
                    // The last box is focused directly, so this part does not depend on where
                    // "010" left the focus.
                    SetFocus(boxes[3]);
                    SendMessageW(boxes[3], EM_SETSEL, 0, -1);
                    Type(boxes[3], "5");
                    for (const HWND box : boxes)
                        typedAddress += ControlText(box) + "|";
                    PostCommand(ABinding, TfrmBindingEditor::ActionSave);
                })
        .OnForm("Reflector Editor",
                [&](HWND AEditor) {
                    rowsAfterFirst = ListRows(GetDlgItem(AEditor, TReflectorEditorWin32::idBindings));
                    PostCommand(AEditor, TfrmReflectorEditor::ActionAddBinding);
                })
        // Choosing an address from the "..." menu: the last IPv4 entry,
        // "127.0.0.1", above the IPv6 ones ("::" and the machine's).
        .OnForm("Binding",
                [](HWND ABinding) {
                    // Posted because the click opens a menu that runs a loop of its own. Sent, it
                    // would not come back until the menu closed, and the next step, which works
                    // the menu, could not run.
                    PostMessageW(GetDlgItem(ABinding, TBindingEditorWin32::idIPAddressButton), BM_CLICK, 0, 0);
                })
        .Then([] {
            // #32768 is the system's window class for menus.
            const HWND menu = FindThreadWindow(L"#32768");
            if (!menu)
                return false;
            TStringList ipv6;
            try {
                GetLocalIPv6Addresses(ipv6);
            } catch (const std::exception&) {
                ipv6.clear();
            }
            // End goes to the last entry, then Up passes the machine's IPv6 addresses and "::".
            // With two such addresses that takes three presses: to the other address, to "::", to
            // 127.0.0.1. If there are none, no Up is sent and the last entry itself is expected to
            // be 127.0.0.1.
            PostMessageW(menu, WM_KEYDOWN, VK_END, 0);
            for (std::size_t i = 0; !ipv6.empty() && i < ipv6.size() + 1; ++i)
                PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
            PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
            return true;
        })
        .Then([&] {
            const HWND binding = FindForm("Binding");
            // The boxes are read only once the menu is gone, because the keys posted to it are
            // handled after the previous step returned.
            if (!binding || FindThreadWindow(L"#32768"))
                return false;
            for (const HWND box : OctetBoxesOf(binding))
                menuAddress += ControlText(box) + "|";
            SetWindowTextW(GetDlgItem(binding, TBindingEditorWin32::idPort), L"7001");
            PostCommand(binding, TfrmBindingEditor::ActionSave);
            return true;
        })
        .OnForm("Reflector Editor", [&](HWND AEditor) {
            rowsAfterSecond = ListRows(GetDlgItem(AEditor, TReflectorEditorWin32::idBindings));
            PostCommand(AEditor, TfrmReflectorEditor::ActionSave);
        });
    // This call does not return until the editor has closed. The steps run meanwhile, from the
    // timer, in the editor's modal loop and in those of the windows it opens.
    script.Run([&] { SendMessageW(window.Handle(), WM_COMMAND, ActionCommandBase + TfrmTarnwick::ActionAdd, 0); });
    ASSERT_TRUE(script.Finished());

    EXPECT_EQ(missingBindings, "Please specify port bindings");
    EXPECT_EQ(portShown, "7000");
    // The box keeps "010" as it was typed; the leading zero goes when the address is read, so the
    // list below has 192.168.10.5.
    EXPECT_EQ(typedAddress, "192|168|010|5|");
    EXPECT_EQ(rowsAfterFirst, (std::vector<std::vector<std::string>>{{"192.168.10.5", "7000"}}));
    EXPECT_EQ(menuAddress, "127|0|0|1|");
    EXPECT_EQ(rowsAfterSecond,
              (std::vector<std::vector<std::string>>{{"192.168.10.5", "7000"}, {"127.0.0.1", "7001"}}));
    // The last column stays empty for a reflector without client limits; ClientLimitsByKeyboard
    // has the other case.
    EXPECT_EQ(ListRows(list), (std::vector<std::vector<std::string>>{{"Echo", "127.0.0.1", "7000", ""}}));

    // In the machine-wide settings file.
    const auto saved = ReadSettings();
    // Ends the test here if the count is wrong, since the lines below index into the list.
    ASSERT_EQ(saved->Settings().size(), 1u);
    const TReflectorSettings& settings = *saved->Settings()[0];
    EXPECT_EQ(settings.ReflectorName(), "Echo");
    EXPECT_EQ(settings.MappedHost(), "127.0.0.1");
    EXPECT_EQ(settings.MappedPort(), 7000);
    ASSERT_EQ(settings.Bindings().size(), 2u);
    EXPECT_EQ(settings.Bindings()[0]->IP(), "192.168.10.5");
    EXPECT_EQ(settings.Bindings()[0]->Port(), 7000);
    EXPECT_EQ(settings.Bindings()[1]->IP(), "127.0.0.1");
    EXPECT_EQ(settings.Bindings()[1]->Port(), 7001);
}

TEST_F(Win32WindowsTest, DeleteAsksAndKeepsTheReflectorOnNo) {
    WriteSettings({{"Alpha", "localhost", 80, "0.0.0.0", 8080}, {"Beta", "localhost", 81, "0.0.0.0", 8081}});
    TTarnwickWindowWin32 window;
    OpenReflectorsTab(window);
    const HWND list = GetDlgItem(window.Handle(), TTarnwickWindowWin32::idReflectors);
    ASSERT_EQ(ListRows(list).size(), 2u);

    // No comes first: it must leave both reflectors, so that the second round finds Alpha in the
    // first row again and asks the same question.
    for (const int answer : {IDNO, IDYES}) {
        // The selection has to be made anew in each round, as the rebuilt list has none and Delete
        // works on the selected row.
        ListView_SetItemState(list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        std::string question;
        TScript script;
        script.OnBox("Confirm", &question, answer);
        script.Run(
            [&] { SendMessageW(window.Handle(), WM_COMMAND, ActionCommandBase + TfrmTarnwick::ActionDelete, 0); });
        ASSERT_TRUE(script.Finished());
        EXPECT_EQ(question, "Delete \"Alpha\"?");
        // The list is rebuilt whatever the answer, and loses its selection.
        EXPECT_EQ(SelectedListRow(list), -1);
    }
    // Only Alpha is gone, from the list and, as checked next, from the file too.
    EXPECT_EQ(ListRows(list), (std::vector<std::vector<std::string>>{{"Beta", "localhost", "81", ""}}));
    const auto saved = ReadSettings();
    ASSERT_EQ(saved->Settings().size(), 1u);
    EXPECT_EQ(saved->Settings()[0]->ReflectorName(), "Beta");
}

// The octet boxes of the address control under Part-of-the-dialog rules:
// typed keys as a table of cases.
TEST_F(Win32WindowsTest, OctetBoxesFollowTheOctetRules) {
    // Typed goes into the emptied first box, Text is what the box must hold afterwards, and
    // MovedOn says whether the focus is then in the second box.
    struct TCase {
        const char* Typed;
        const char* Text;
        bool MovedOn;
    };
    // Three digits up to 255 complete a box and move on. Three digits above that turn into 0 and
    // the focus stays. Characters that are not digits are dropped, so "1a2" leaves the two digits
    // 12 and does not move on; "00" is two digits as well.
    const TCase cases[] = {
        {"192", "192", true}, {"255", "255", true}, {"256", "0", false}, {"999", "0", false},
        {"12", "12", false},  {"1a2", "12", false}, {"x", "", false},    {"00", "00", false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Typed);
        // A new dialog for each case, so that no text or focus is left over from the case before.
        TBindingEditorWin32 editor(nullptr);
        ShowWindow(editor.Handle(), SW_SHOW);
        const auto boxes = editor.OctetBoxes();
        SetControlText(boxes[0], "");
        SetFocus(boxes[0]);
        Type(boxes[0], c.Typed);
        EXPECT_EQ(ControlText(boxes[0]), c.Text);
        EXPECT_EQ(GetFocus() == boxes[1], c.MovedOn);
    }
    // A set address is taken as it is; reading back drops leading zeros.
    TBindingEditorWin32 editor(nullptr);
    // Only three parts are given: the missing fourth one reads back as 0.
    editor.SetIPAddress("10.0.7");
    EXPECT_EQ(editor.IPAddress(), "10.0.7.0");
    const auto boxes = editor.OctetBoxes();
    // Here the texts are set and not typed, so the boxes really hold the zeros. Reading gives 10
    // for "010", as a decimal number, and 7 for "007".
    SetControlText(boxes[1], "010");
    SetControlText(boxes[2], "007");
    EXPECT_EQ(editor.IPAddress(), "10.10.7.0");
}

// Replaces the machine's clipboard with AText. A failed ASSERT in here leaves only this function;
// the calling test goes on with the failure recorded.
void SetClipboardText(HWND AOwner, const std::string& AText) {
    const std::wstring text = Wide(AText);
    ASSERT_TRUE(OpenClipboard(AOwner));
    EmptyClipboard();
    // Clipboard data has to be movable memory, and this format needs the terminating null, hence
    // one character more than the text has.
    const HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    std::copy(text.c_str(), text.c_str() + text.size() + 1, static_cast<wchar_t*>(GlobalLock(memory)));
    GlobalUnlock(memory);
    // From here the memory belongs to the system, so it must not be freed or written to any more.
    SetClipboardData(CF_UNICODETEXT, memory);
    CloseClipboard();
}

// The shared table of typed keys, clicks and pastes, played through the
// address control of the modal dialog with the messages a user's gestures send.
TEST_F(Win32WindowsTest, TheAddressEntrySavesWhatWasTyped) {
    using namespace addressentry;
    for (const TCase& c : Cases()) {
        SCOPED_TRACE(c.Name);
        TBindingEditorWin32 editor(nullptr);
        // Address and port go into the dialog and come back through the same variables, so ip
        // starts as the case's opening address and ends as the saved one.
        std::string ip = c.Opened;
        std::int32_t port = 80;
        TScript script;
        script.OnForm(TfrmBindingEditor::Caption, [&](HWND AForm) {
            const auto boxes = OctetBoxesOf(AForm);
            for (const TStep& step : c.Steps) {
                switch (step.Kind) {
                case TStepKind::Click: {
                    const HWND box = boxes[static_cast<std::size_t>(step.Box)];
                    RECT client;
                    GetClientRect(box, &client);
                    // A point just inside the right edge at half height, so the click lands behind
                    // the text rather than on a digit.
                    const LPARAM point = MAKELPARAM(client.right - 2, client.bottom / 2);
                    SendMessageW(box, WM_LBUTTONDOWN, MK_LBUTTON, point);
                    SendMessageW(box, WM_LBUTTONUP, 0, point);
                    break;
                }
                case TStepKind::Type:
                    // The focus is asked for again before each key, so a longer text runs on into
                    // the next box when a full one passes the focus on. The helper Type would keep
                    // to one box.
                    for (const char key : step.Text)
                        SendMessageW(GetFocus(), WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(key)), 0);
                    break;
                case TStepKind::Paste:
                    // The text must be on the clipboard before the key is sent, since the control
                    // fetches it while handling the key.
                    SetClipboardText(AForm, step.Text);
                    SendMessageW(GetFocus(), WM_CHAR, 0x16, 0); // Ctrl+V
                    break;
                }
            }
            PostCommand(AForm, TfrmBindingEditor::ActionSave);
        });
        bool saved = false;
        // Execute keeps the dialog open in a modal loop, where the step above runs; its result
        // says whether the dialog was left by Save.
        script.Run([&] { saved = editor.Core().Execute(ip, port); });
        EXPECT_TRUE(script.Finished());
        EXPECT_TRUE(saved);
        EXPECT_EQ(ip, c.Saved);
    }
}

TEST_F(Win32WindowsTest, BindingEditorRefusesAnAddressThatIsNotIPv4) {
    TBindingEditorWin32 editor(nullptr);
    ShowWindow(editor.Handle(), SW_SHOW);
    // Setting the address puts the letters into a box without the filter that typed keys pass.
    // Save must then find the bad part "1a2b" itself. The port is a valid one, so the message can
    // only be about the address.
    editor.SetIPAddress("10.1a2b.0.1");
    editor.SetPortText("80");
    std::string message;
    TScript script;
    script.OnBox("Error", &message, IDOK);
    // Sent from the gesture and not from a step, so it may block: the error box opens inside this
    // call and the script answers it there.
    script.Run([&] { SendMessageW(editor.Handle(), WM_COMMAND, ActionCommandBase + TfrmBindingEditor::ActionSave, 0); });
    ASSERT_TRUE(script.Finished());
    EXPECT_EQ(message, "Please specify a valid IP address");
}

// The IPv6 entry through the real controls: the "IPv6" check box puts it in
// the address control's place, typing goes through its character filter,
// and Save takes its address or shows the core's message.
TEST_F(Win32WindowsTest, TheIPv6Entry) {
    for (const auto& c : addressentry::IPv6Cases()) {
        SCOPED_TRACE(c.Name);
        TBindingEditorWin32 editor(nullptr);
        std::string ip = c.Opened;
        std::int32_t port = 80;
        std::string message;
        TScript script;
        script.OnForm(TfrmBindingEditor::Caption, [&](HWND AForm) {
            const HWND check = GetDlgItem(AForm, TBindingEditorWin32::idIPv6Check);
            const HWND entry = GetDlgItem(AForm, TBindingEditorWin32::idIPv6Address);
            // Cases that do not tick the box must open with it ticked already; the checks that
            // follow are the same for both.
            if (c.Tick)
                SendMessageW(check, BM_CLICK, 0, 0);
            EXPECT_EQ(SendMessageW(check, BM_GETCHECK, 0, 0), BST_CHECKED);
            EXPECT_TRUE(IsWindowVisible(entry));
            EXPECT_FALSE(IsWindowVisible(GetDlgItem(AForm, TBindingEditorWin32::idIPAddress)));
            // A null Typed leaves the entry as the dialog filled it, whereas an empty string would
            // clear it.
            if (c.Typed) {
                SetWindowTextW(entry, L"");
                // Keys are sent as messages because text set directly would not pass through the
                // character filter.
                for (const char* key = c.Typed; *key; ++key)
                    SendMessageW(entry, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(*key)), 0);
            }
            PostCommand(AForm, TfrmBindingEditor::ActionSave);
        });
        // A null Saved marks an address that has to be refused. The dialog stays open after the
        // error box, so a further step has to cancel it, or Execute would go on until the
        // deadline.
        if (!c.Saved)
            script.OnBox("Error", &message, IDOK).OnForm(TfrmBindingEditor::Caption, [](HWND AForm) {
                PostCommand(AForm, TfrmBindingEditor::ActionCancel);
            });
        bool saved = false;
        script.Run([&] { saved = editor.Core().Execute(ip, port); });
        EXPECT_TRUE(script.Finished());
        EXPECT_EQ(saved, c.Saved != nullptr);
        // After Cancel the variable must still hold the address the dialog was opened with.
        EXPECT_EQ(ip, c.Saved ? c.Saved : c.Opened);
        if (!c.Saved) {
            EXPECT_EQ(message, TfrmBindingEditor::InvalidAddressMessage);
        }
    }
}

// The controls Tab passes from the first of AForm's Tab order (as the dialog
// keys walk it), each once, until it comes round again.
std::vector<HWND> TabOrder(HWND AForm) {
    // The result has the controls in the order Tab reaches them. Hidden and disabled controls are
    // not in it, which other tests use to see that a control is skipped.
    std::vector<HWND> order;
    const HWND first = GetNextDlgTabItem(AForm, nullptr, FALSE);
    // The limit of 40 ends the walk if the order runs into a circle that does not include the
    // first control. A form without any tab stop gives an empty list.
    for (HWND control = first; control && order.size() < 40;) {
        order.push_back(control);
        control = GetNextDlgTabItem(AForm, control, FALSE);
        if (control == first)
            break;
    }
    return order;
}

bool Reaches(const std::vector<HWND>& AOrder, HWND AControl) {
    return std::find(AOrder.begin(), AOrder.end(), AControl) != AOrder.end();
}

// Alt and the letter of a label's caption put the focus in the entry after
// the label, through the dialog manager as the message loop calls it.
TEST_F(Win32WindowsTest, AltAndALabelsLetterFocusTheEntryAfterIt) {
    TReflectorEditorWin32 editor(nullptr);
    ShowWindow(editor.Handle(), SW_SHOW);
    SendMessageW(editor.Handle(), WM_ACTIVATE, WA_ACTIVE, 0);
    const struct {
        wchar_t Letter;
        int Entry;
    } cases[] = {
        {L'o', TReflectorEditorWin32::idAllowedClients},
        {L'm', TReflectorEditorWin32::idMaxConnections},
        {L'h', TReflectorEditorWin32::idHost},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<char>(c.Letter));
        // The focus goes back to the name for each letter, so a letter that does nothing cannot
        // pass on the strength of the one before.
        SetFocus(GetDlgItem(editor.Handle(), TReflectorEditorWin32::idName));
        // The message that Alt with a letter produces, built by hand: the flag in the last number,
        // 0x20000000, is the bit that says Alt is held down. A label cannot take the focus, so the
        // dialog manager hands it to the next control that can.
        MSG message{GetFocus(), WM_SYSCHAR, c.Letter, 0x20000000, 0, {}};
        EXPECT_TRUE(IsDialogMessageW(editor.Handle(), &message));
        EXPECT_EQ(GetFocus(), GetDlgItem(editor.Handle(), c.Entry));
    }
}

TEST_F(Win32WindowsTest, TabReachesEveryCommand) {
    WriteSettings({{"Echo", "127.0.0.1", 7, "127.0.0.1", 7007}});
    {
        TServerGUIWin32 host;
        ShowWindow(host.Handle(), SW_SHOW);
        // The tool bar counts as one tab stop: its buttons are not windows of their own, so
        // reaching it stands for reaching its commands.
        EXPECT_TRUE(Reaches(TabOrder(host.Handle()), GetDlgItem(host.Handle(), TServerGUIWin32::idToolBar)));
        // Alt and the caption's first letter press a tool bar button: Refresh.
        SendMessageW(host.Handle(), WM_SYSCOMMAND, SC_KEYMENU, 'r');
        // The status text is empty until something sets it, so this text shows that the key
        // pressed the button. Nothing was started, hence the 0.
        EXPECT_EQ(host.StatusText(), "0 reflector(s) active");
    }
    {
        TTarnwickWindowWin32 window;
        ShowWindow(window.Handle(), SW_SHOW);
        SendMessageW(window.Handle(), WM_ACTIVATE, WA_ACTIVE, 0);
        const HWND pages = GetDlgItem(window.Handle(), TTarnwickWindowWin32::idPages);
        TabCtrl_SetCurFocus(pages, TfrmTarnwick::tabReflectors);
        const auto order = TabOrder(window.Handle());
        EXPECT_TRUE(Reaches(order, pages));
        EXPECT_TRUE(Reaches(order, GetDlgItem(window.Handle(), TTarnwickWindowWin32::idToolBar)));
        EXPECT_TRUE(Reaches(order, GetDlgItem(window.Handle(), TTarnwickWindowWin32::idReflectors)));
    }
    {
        TReflectorEditorWin32 editor(nullptr);
        ShowWindow(editor.Handle(), SW_SHOW);
        const auto order = TabOrder(editor.Handle());
        EXPECT_TRUE(Reaches(order, GetDlgItem(editor.Handle(), TReflectorEditorWin32::idBindingsToolBar)));
        EXPECT_TRUE(Reaches(order, GetDlgItem(editor.Handle(), TReflectorEditorWin32::idBindings)));
        EXPECT_TRUE(Reaches(order, GetDlgItem(editor.Handle(), TReflectorEditorWin32::idAllowedClients)));
        EXPECT_TRUE(Reaches(order, GetDlgItem(editor.Handle(), TReflectorEditorWin32::idMaxConnections)));
        // Enabled, Name, TCP, Host, Port, the two client limits, tool bar, list, Save, Cancel
        EXPECT_GE(order.size(), 11u);
    }
    {
        TBindingEditorWin32 binding(nullptr);
        ShowWindow(binding.Handle(), SW_SHOW);
        const auto order = TabOrder(binding.Handle());
        EXPECT_TRUE(Reaches(order, GetDlgItem(binding.Handle(), TBindingEditorWin32::idIPAddress)));
        EXPECT_TRUE(Reaches(order, GetDlgItem(binding.Handle(), TBindingEditorWin32::idIPAddressButton)));
        EXPECT_TRUE(Reaches(order, GetDlgItem(binding.Handle(), TBindingEditorWin32::idPort)));
        EXPECT_TRUE(Reaches(order, GetDlgItem(binding.Handle(), TBindingEditorWin32::idIPv6Check)));
        // The address control counts once, not once for each octet box, and the IPv6 entry is
        // missing because it is hidden while its check box is clear.
        EXPECT_EQ(order.size(), 6u); // the address, "...", Port, Save, Cancel, IPv6
    }
}

// The client limits by keyboard: the labels carry their mnemonics, Tab goes
// from the port box to the list and on to the limit, a list that cannot be
// read is refused naming the entry, and the list window shows the reflector
// as restricted.
TEST_F(Win32WindowsTest, ClientLimitsByKeyboard) {
    WriteSettings({{"Web", "127.0.0.1", 80, "127.0.0.1", 8080}});
    TTarnwickWindowWin32 window;
    OpenReflectorsTab(window);
    const HWND list = GetDlgItem(window.Handle(), TTarnwickWindowWin32::idReflectors);
    // Edit opens the selected reflector, so the row is selected first.
    ListView_SetItemState(list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    std::string listLabel, limitLabel, refusal;
    bool listNext = false, limitNext = false;
    TScript script;
    script
        .OnForm("Reflector Editor",
                [&](HWND AEditor) {
                    listLabel = ControlText(GetDlgItem(AEditor, TReflectorEditorWin32::idAllowedClientsLabel));
                    limitLabel = ControlText(GetDlgItem(AEditor, TReflectorEditorWin32::idMaxConnectionsLabel));
                    // A TCP reflector: the session controls are skipped.
                    const HWND port = GetDlgItem(AEditor, TReflectorEditorWin32::idPort);
                    const HWND box = GetDlgItem(AEditor, TReflectorEditorWin32::idAllowedClients);
                    const HWND limit = GetDlgItem(AEditor, TReflectorEditorWin32::idMaxConnections);
                    // Asks the dialog manager for the control after the port, which is what Tab
                    // would go to, without moving the focus.
                    listNext = GetNextDlgTabItem(AEditor, port, FALSE) == box;
                    limitNext = GetNextDlgTabItem(AEditor, box, FALSE) == limit;
                    SetFocus(box);
                    // The first range is good; the second asks for 40 bits where an IPv4 address
                    // has 32. The refusal has to name that entry and not the whole list.
                    Type(box, "10.0.0.0/8 10.0.0.1/40");
                    PostCommand(AEditor, TfrmReflectorEditor::ActionSave);
                })
        .OnBox("Error", &refusal, IDOK)
        .OnForm("Reflector Editor", [&](HWND AEditor) {
            // The refused text is still in the box after the error, so it is replaced as a whole.
            SetWindowTextW(GetDlgItem(AEditor, TReflectorEditorWin32::idAllowedClients), L"10.0.0.0/8, ::1");
            const HWND limit = GetDlgItem(AEditor, TReflectorEditorWin32::idMaxConnections);
            SetFocus(limit);
            // With the old limit selected, typing 200 replaces it; otherwise the digits would be
            // added to it.
            SendMessageW(limit, EM_SETSEL, 0, -1);
            Type(limit, "200");
            PostCommand(AEditor, TfrmReflectorEditor::ActionSave);
        });
    script.Run([&] { SendMessageW(window.Handle(), WM_COMMAND, ActionCommandBase + TfrmTarnwick::ActionEdit, 0); });
    ASSERT_TRUE(script.Finished());
    // The ampersand marks the letter used with Alt: O for the list and M for the limit, the keys
    // tried in AltAndALabelsLetterFocusTheEntryAfterIt.
    EXPECT_EQ(listLabel, "&Only these clients (addresses, ranges; empty: all)");
    EXPECT_EQ(limitLabel, "&Most TCP connections at once (0: no limit)");
    EXPECT_TRUE(listNext);
    EXPECT_TRUE(limitNext);
    EXPECT_EQ(refusal, TReflectorSettings::AllowedClientsError("Web", "10.0.0.1/40"));
    EXPECT_EQ(ListRows(list),
              (std::vector<std::vector<std::string>>{{"Web", "127.0.0.1", "80", "listed only, at most 200"}}));
    const auto saved = ReadSettings();
    ASSERT_EQ(saved->Settings().size(), 1u);
    // The list is kept as it was entered, comma and space included, and not put into another form.
    EXPECT_EQ(saved->Settings()[0]->AllowedClients(), "10.0.0.0/8, ::1");
    EXPECT_EQ(saved->Settings()[0]->MaxConnections(), 200);
}

TEST_F(Win32WindowsTest, SessionControlsFollowTheTypeAndTheMode) {
    TReflectorEditorWin32 editor(nullptr);
    ShowWindow(editor.Handle(), SW_SHOW);
    const HWND sessions = GetDlgItem(editor.Handle(), TReflectorEditorWin32::idSessions);
    const HWND idle = GetDlgItem(editor.Handle(), TReflectorEditorWin32::idIdleTime);
    editor.SetTypeIndex(0);
    editor.SetSessionsChecked(false);
    // The starting state is set from code, so the update is called from code too. After this the
    // clicks alone have to bring the controls up to date.
    editor.Core().SessionControlsUpdate();
    EXPECT_FALSE(IsWindowEnabled(sessions));
    EXPECT_FALSE(IsWindowEnabled(idle));
    EXPECT_FALSE(Reaches(TabOrder(editor.Handle()), sessions));
    // The user's clicks, as the keyboard's space bar gives them too.
    SendMessageW(GetDlgItem(editor.Handle(), TReflectorEditorWin32::idUDP), BM_CLICK, 0, 0);
    EXPECT_TRUE(IsWindowEnabled(sessions));
    // The idle time needs both a UDP reflector and ticked sessions; UDP alone enables just the
    // sessions box.
    EXPECT_FALSE(IsWindowEnabled(idle));
    SendMessageW(sessions, BM_CLICK, 0, 0);
    EXPECT_TRUE(editor.SessionsChecked());
    EXPECT_TRUE(IsWindowEnabled(idle));
    const auto order = TabOrder(editor.Handle());
    EXPECT_TRUE(Reaches(order, sessions));
    EXPECT_TRUE(Reaches(order, idle));
    SendMessageW(GetDlgItem(editor.Handle(), TReflectorEditorWin32::idTCP), BM_CLICK, 0, 0);
    EXPECT_FALSE(IsWindowEnabled(sessions));
    // The sessions box had been ticked under UDP, yet the idle time is disabled again: the type
    // outweighs the tick.
    EXPECT_FALSE(IsWindowEnabled(idle));
}

TEST_F(Win32WindowsTest, BindingEditorRefusesPortsThatAreNotPositive) {
    // Besides zero and a negative number, this covers text that only begins with a number: "80x"
    // must be refused and not read as 80.
    for (const char* port : {"0", "-1", "abc", "80x", ""}) {
        SCOPED_TRACE(port);
        TBindingEditorWin32 editor(nullptr);
        ShowWindow(editor.Handle(), SW_SHOW);
        editor.SetPortText(port);
        std::string message;
        TScript script;
        script.OnBox("Error", &message, IDOK);
        script.Run([&] { SendMessageW(editor.Handle(), WM_COMMAND, ActionCommandBase + TfrmBindingEditor::ActionSave, 0); });
        ASSERT_TRUE(script.Finished());
        EXPECT_EQ(message, "Please specify a valid port");
        // The refused text stays in the box, for the user to correct.
        EXPECT_EQ(editor.PortText(), port);
    }
}

TEST_F(Win32WindowsTest, HostStartsATcpReflectorThatCarriesTrafficAndStops) {
    using namespace testsupport;
    // The test is the reflector's target itself: it listens on a port of its own, and the
    // reflector is to listen on another one and pass connections on to it.
    TTestSocket target = Listen();
    const std::uint16_t port = UnusedPort();
    WriteSettings({{"Echo", "127.0.0.1", target.LocalPort(), "127.0.0.1", port}});

    TServerGUIWin32 window;
    ShowWindow(window.Handle(), SW_SHOW);
    const HWND toolBar = GetDlgItem(window.Handle(), TServerGUIWin32::idToolBar);
    EXPECT_EQ(window.StatusText(), "");
    EXPECT_EQ(ToolButtonText(toolBar, TfrmServerGUI::ActionStartStop), "Start");

    SendMessageW(window.Handle(), WM_COMMAND, ActionCommandBase + TfrmServerGUI::ActionStartStop, 0);
    EXPECT_EQ(window.StatusText(), "1 reflector(s) active");
    EXPECT_EQ(ToolButtonText(toolBar, TfrmServerGUI::ActionStartStop), "Stop");
    // The configuration command is blocked while reflectors run and comes back after Stop.
    EXPECT_FALSE(ToolButtonEnabled(toolBar, TfrmServerGUI::ActionConfig));

    {
        TTestSocket client = ConnectTo(port);
        ASSERT_TRUE(client.Valid());
        TTestSocket server = AcceptOne(target);
        ASSERT_TRUE(server.Valid());
        ASSERT_TRUE(SendAll(client, "ping"));
        // Data is checked in both directions over the same connection. Both sockets close at the
        // end of this block, before the reflector is stopped.
        EXPECT_EQ(ReceiveUpTo(server, 4), "ping");
        ASSERT_TRUE(SendAll(server, "pong"));
        EXPECT_EQ(ReceiveUpTo(client, 4), "pong");
    }

    // The same command as for Start: which of the two it does depends on whether the reflectors
    // are running.
    SendMessageW(window.Handle(), WM_COMMAND, ActionCommandBase + TfrmServerGUI::ActionStartStop, 0);
    EXPECT_EQ(window.StatusText(), "0 reflector(s) active");
    EXPECT_EQ(ToolButtonText(toolBar, TfrmServerGUI::ActionStartStop), "Start");
    EXPECT_TRUE(ToolButtonEnabled(toolBar, TfrmServerGUI::ActionConfig));
    // The port must no longer accept anyone. The wait is bounded, so a connection that is neither
    // accepted nor refused does not hold up the test.
    EXPECT_FALSE(ConnectTo(port, std::chrono::seconds(2)).Valid());
}

// The host's Status window (Alt+T) follows its reflectors; the configuration
// window's Status tab says when no service runs.
TEST_F(Win32WindowsTest, TheStatusWindowAndTabShowTheReflectors) {
    using namespace testsupport;
    TTestSocket target = Listen();
    WriteSettings({{"Echo", "127.0.0.1", target.LocalPort(), "127.0.0.1", UnusedPort()}});
    {
        TServerGUIWin32 host;
        ShowWindow(host.Handle(), SW_SHOW);
        SendMessageW(host.Handle(), WM_COMMAND, ActionCommandBase + TfrmServerGUI::ActionStartStop, 0);
        SendMessageW(host.Handle(), WM_SYSCOMMAND, SC_KEYMENU, 't');
        // Ends the test if the window was not made, since the lines below go through this pointer.
        ASSERT_TRUE(host.StatusWindow());
        const HWND list = host.StatusWindow()->List();
        EXPECT_TRUE(IsWindowVisible(host.StatusWindow()->Handle()));
        EXPECT_EQ(ListView_GetItemCount(list), 1);
        EXPECT_EQ(ControlText(host.StatusWindow()->MessageControl()), "");
        SendMessageW(host.Handle(), WM_COMMAND, ActionCommandBase + TfrmServerGUI::ActionStartStop, 0);
        // Refreshed by hand, so the test need not wait for the window to update by itself.
        host.StatusWindow()->Refresh();
        EXPECT_EQ(ListView_GetItemCount(list), 0);
        EXPECT_EQ(ControlText(host.StatusWindow()->MessageControl()), "No reflector is running");
        const auto order = TabOrder(host.StatusWindow()->Handle());
        EXPECT_TRUE(Reaches(order, list));
        EXPECT_TRUE(Reaches(order, GetDlgItem(host.StatusWindow()->Handle(), TStatusWindowWin32::idClose)));
        // IDCANCEL is also what the dialog manager sends for Esc. The host still gives out the
        // status window afterwards, as the next line uses it.
        SendMessageW(host.StatusWindow()->Handle(), WM_COMMAND, IDCANCEL, 0);
        EXPECT_FALSE(IsWindowVisible(host.StatusWindow()->Handle()));
    }
    {
        TTarnwickWindowWin32 window;
        ShowWindow(window.Handle(), SW_SHOW);
        const HWND pages = GetDlgItem(window.Handle(), TTarnwickWindowWin32::idPages);
        EXPECT_EQ(TabCtrl_GetItemCount(pages), 4);
        TabCtrl_SetCurFocus(pages, TfrmTarnwick::tabStatus);
        // The tab reports on the installed service and not on a host window, so this text needs a
        // machine on which the service is not running.
        EXPECT_EQ(ControlText(GetDlgItem(window.Handle(), TTarnwickWindowWin32::idStatusMessage)),
                  "Tarnwick service is not running");
        EXPECT_TRUE(IsWindowVisible(GetDlgItem(window.Handle(), TTarnwickWindowWin32::idStatusList)));
    }
}

// No settings are written and the fixture removed the file, so there is nothing to start: the host
// must say so in a box instead of just staying idle.
TEST_F(Win32WindowsTest, HostWithoutReflectorsSaysItFailedToStart) {
    TServerGUIWin32 window;
    ShowWindow(window.Handle(), SW_SHOW);
    std::string message;
    TScript script;
    script.OnBox("Error", &message, IDOK);
    script.Run([&] {
        SendMessageW(window.Handle(), WM_COMMAND, ActionCommandBase + TfrmServerGUI::ActionStartStop, 0);
    });
    ASSERT_TRUE(script.Finished());
    EXPECT_EQ(message, "Failed to start reflectors");
    EXPECT_EQ(window.StatusText(), "0 reflector(s) active");
}

// Runs messages until APredicate holds or the wait ends.
template <class P> bool PumpUntil(P APredicate, std::chrono::seconds AWait = std::chrono::seconds(60)) {
    // The condition is tested before the time, so one that already holds gives true even with no
    // wait left. Messages are handled between tests, which keeps windows painting and lets results
    // from other threads arrive.
    const auto deadline = std::chrono::steady_clock::now() + AWait;
    while (!APredicate()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        // Sleeps until a message comes or 20 ms are over. The limit matters for conditions that
        // change without a message, such as a time being reached; without the sleep the loop would
        // use a whole processor core.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
    }
    return true;
}

// The service button starts and stops the installed service program through
// the system's service control manager, off the user-interface thread.
TEST_F(Win32WindowsTest, ServiceButtonStartsAndStopsTheInstalledService) {
    using namespace testsupport;
    const std::uint16_t port = UnusedPort();
    WriteSettings({{"Web", "127.0.0.1", 9, "127.0.0.1", port}});
    TNTServiceControl control;
    // The name comes from the window's own code, so the test and the window act on the same
    // service.
    control.SetServiceName(TfrmTarnwick::ServiceName);
    // A run that was broken off may have left the service behind, and installing it a second time
    // would fail.
    if (control.IsInstalled())
        control.Uninstall();
    ASSERT_TRUE(control.Install("Tarnwick Service", TARNWICK_EXE_WINDOWS, "", "", false));
    // Undoes the installation in its destructor, so it also happens when a failed ASSERT leaves
    // the test early. It is declared before the window and thus runs after the window is gone.
    struct TUninstall {
        TNTServiceControl& Control;
        ~TUninstall() {
            // Stop comes first because Windows only marks a running service for deletion and keeps
            // it until it has stopped.
            Control.Stop();
            Control.Uninstall();
        }
    } uninstall{control};

    TTarnwickWindowWin32 window;
    ShowWindow(window.Handle(), SW_SHOW);
    SendMessageW(window.Handle(), WM_ACTIVATE, WA_ACTIVE, 0);
    const HWND button = window.ServiceButton();
    const HWND toolBar = GetDlgItem(window.Handle(), TTarnwickWindowWin32::idToolBar);
    // Sends the window its own update timer's message, so the button shows the current state now
    // and not at the next tick.
    SendMessageW(window.Handle(), WM_TIMER, TTarnwickWindowWin32::UpdateTimerId, 0);
    EXPECT_EQ(ControlText(button), "&Start"); // Alt+S
    EXPECT_TRUE(ToolButtonEnabled(toolBar, TfrmTarnwick::ActionAdd));

    SendMessageW(button, BM_CLICK, 0, 0);
    // The click only begins the start; the work is done on another thread. Messages have to be
    // handled until the window is no longer busy, and the state is looked at after that.
    ASSERT_TRUE(PumpUntil([&] { return !window.Core().Busy(); }));
    SendMessageW(window.Handle(), WM_TIMER, TTarnwickWindowWin32::UpdateTimerId, 0);
    EXPECT_EQ(ControlText(button), "&Stop");
    // Reflectors cannot be added while the service runs; the command comes back once it has
    // stopped.
    EXPECT_FALSE(ToolButtonEnabled(toolBar, TfrmTarnwick::ActionAdd));
    EXPECT_TRUE(control.IsRunning());
    EXPECT_TRUE(ConnectTo(port).Valid());

    SendMessageW(button, BM_CLICK, 0, 0);
    ASSERT_TRUE(PumpUntil([&] { return !window.Core().Busy(); }));
    SendMessageW(window.Handle(), WM_TIMER, TTarnwickWindowWin32::UpdateTimerId, 0);
    EXPECT_EQ(ControlText(button), "&Start"); // Alt+S
    EXPECT_TRUE(ToolButtonEnabled(toolBar, TfrmTarnwick::ActionAdd));
    EXPECT_FALSE(control.IsRunning());
    EXPECT_FALSE(ConnectTo(port, std::chrono::seconds(1)).Valid());
}

// The README's pictures of the Windows windows: run by scripts/win32-screenshots.sh
// with TARNWICK_SCREENSHOTS naming the folder; skipped otherwise.
class Win32ScreenshotsTest : public Win32WindowsTest {
protected:
    // An unset variable gives an empty string, which the test takes as the sign to skip.
    static std::string Folder() {
        const char* folder = std::getenv("TARNWICK_SCREENSHOTS");
        return folder ? folder : "";
    }
    // Lets the windows paint, then saves the screen area of AWindows (their
    // union) as ANAME.png.
    static void Save(const std::vector<HWND>& AWindows, const std::string& AName) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        // Waits a fixed time on purpose, by a condition on the clock, while paint messages are
        // handled.
        PumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
        RECT area{};
        for (const HWND window : AWindows) {
            RECT rect;
            GetWindowRect(window, &rect);
            // The union of an empty rectangle with another is that other one, so the zeroed area
            // needs no special case for the first window.
            UnionRect(&area, &area, &rect);
        }
        const int width = area.right - area.left;
        const int height = area.bottom - area.top;
        const HDC screen = GetDC(nullptr);
        const HDC memory = CreateCompatibleDC(screen);
        const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
        const HGDIOBJ old = SelectObject(memory, bitmap);
        // Copies from the screen itself, so anything lying over the windows at this moment would
        // be in the picture too.
        BitBlt(memory, 0, 0, width, height, screen, area.left, area.top, SRCCOPY);
        // The bitmap has to be taken out of the device context first: GDI+ must not be given one
        // that is still selected, and a selected one cannot be deleted.
        SelectObject(memory, old);
        {
            // The inner block ends this object's life before the bitmap it was made from is
            // deleted.
            Gdiplus::Bitmap picture(bitmap, nullptr);
            const CLSID png = {0x557cf406, 0x1a04, 0x11d3, {0x9a, 0x73, 0x00, 0x00, 0xf8, 0x1e, 0xf3, 0x2e}};
            const std::wstring path = Wide(Folder() + "\\" + AName + ".png");
            EXPECT_EQ(picture.Save(path.c_str(), &png, nullptr), Gdiplus::Ok) << AName;
        }
        DeleteObject(bitmap);
        DeleteDC(memory);
        ReleaseDC(nullptr, screen);
    }
};

TEST_F(Win32ScreenshotsTest, Windows) {
    if (Folder().empty())
        GTEST_SKIP() << "TARNWICK_SCREENSHOTS is not set";
    WriteSettings({{"Web", "intranet.example.org", 80, "::", 8080},
                   {"Mail", "mail.example.org", 25, "0.0.0.0", 2525},
                   {"Name service", "10.0.0.53", 53, "127.0.0.1", 5353}});
    {
        // Web serves listed clients only, and at most 200 at once.
        TReflectors reflectors;
        // WriteSettings has no place for client limits, so they are added by loading what it
        // wrote, changing the first entry and saving again.
        reflectors.LoadSettings();
        reflectors.Settings()[0]->SetAllowedClients("10.0.0.0/8, 192.168.1.0/24 2001:db8::/32");
        reflectors.Settings()[0]->SetMaxConnections(200);
        reflectors.SaveSettings();
    }
    {
        TTarnwickWindowWin32 window;
        ShowWindow(window.Handle(), SW_SHOW);
        SendMessageW(window.Handle(), WM_ACTIVATE, WA_ACTIVE, 0);
        Save({window.Handle()}, "win32-config-general");
        const HWND pages = GetDlgItem(window.Handle(), TTarnwickWindowWin32::idPages);
        TabCtrl_SetCurFocus(pages, TfrmTarnwick::tabReflectors);
        const HWND list = GetDlgItem(window.Handle(), TTarnwickWindowWin32::idReflectors);
        ListView_SetItemState(list, 0, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
        Save({window.Handle()}, "win32-config-reflectors");

        TScript script;
        script.OnForm("Reflector Editor", [](HWND AEditor) {
                  // Save handles messages for 400 ms inside this step. The script's timer goes on
                  // firing meanwhile, and the busy mark keeps the next step from starting before
                  // the picture is taken.
                  Save({AEditor}, "win32-reflector-editor");
                  // As a UDP reflector in session mode (Cancel drops it).
                  SendMessageW(GetDlgItem(AEditor, TReflectorEditorWin32::idUDP), BM_CLICK, 0, 0);
                  SendMessageW(GetDlgItem(AEditor, TReflectorEditorWin32::idSessions), BM_CLICK, 0, 0);
                  Save({AEditor}, "win32-reflector-editor-sessions");
                  // Back to TCP, so that the binding dialog opens from the reflector as it was at
                  // first.
                  SendMessageW(GetDlgItem(AEditor, TReflectorEditorWin32::idTCP), BM_CLICK, 0, 0);
                  PostCommand(AEditor, TfrmReflectorEditor::ActionAddBinding);
              })
            .OnForm("Binding",
                    [](HWND ABinding) {
                        SetWindowTextW(GetDlgItem(ABinding, TBindingEditorWin32::idPort), L"8080");
                        Save({ABinding}, "win32-binding-editor");
                        // The same dialog with an IPv6 address in the IPv6 entry.
                        SendMessageW(GetDlgItem(ABinding, TBindingEditorWin32::idIPv6Check), BM_CLICK, 0, 0);
                        SetWindowTextW(GetDlgItem(ABinding, TBindingEditorWin32::idIPv6Address), L"2001:db8::5");
                        Save({ABinding}, "win32-binding-editor-ipv6");
                        PostCommand(ABinding, TfrmBindingEditor::ActionCancel);
                    })
            .OnForm("Reflector Editor",
                    [](HWND AEditor) { PostCommand(AEditor, TfrmReflectorEditor::ActionCancel); });
        // A longer limit than the usual 20 seconds: four pictures are taken within this run, and
        // each one adds its own wait to the time for copying and writing.
        script.Run([&] { SendMessageW(window.Handle(), WM_COMMAND, ActionCommandBase + TfrmTarnwick::ActionEdit, 0); },
                   std::chrono::seconds(120));
        EXPECT_TRUE(script.Finished());

        TabCtrl_SetCurFocus(pages, TfrmTarnwick::tabAbout);
        // Some scrolling: the title in view.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
        PumpUntil([&] { return std::chrono::steady_clock::now() >= until; });
        Save({window.Handle()}, "win32-config-about");
        TabCtrl_SetCurFocus(pages, TfrmTarnwick::tabStatus);
        Save({window.Handle()}, "win32-config-status");
    }
    {
        using namespace testsupport;
        TTestSocket target = Listen();
        WriteSettings({{"Echo", "127.0.0.1", target.LocalPort(), "127.0.0.1", UnusedPort()}});
        TServerGUIWin32 window;
        ShowWindow(window.Handle(), SW_SHOW);
        SendMessageW(window.Handle(), WM_COMMAND, ActionCommandBase + TfrmServerGUI::ActionStartStop, 0);
        Save({window.Handle()}, "win32-gui");
        {
            // The port was chosen while the settings were written and not kept, so it is read back
            // from the running reflector's status.
            TTestSocket client = ConnectTo(window.Core().Reflectors().Status().front().Bindings.front().Port);
            TTestSocket server = AcceptOne(target);
            SendAll(client, std::string(3000, 'x'));
            // Waits until the bytes have come through the reflector, so that the picture is taken
            // after the traffic. Both sockets stay open until then, and the connection is still
            // there to be shown.
            ReceiveUpTo(server, 3000);
            window.Core().Actions().Trigger(TfrmServerGUI::ActionStatus);
            Save({window.StatusWindow()->Handle()}, "win32-gui-status");
        }
        SendMessageW(window.Handle(), WM_COMMAND, ActionCommandBase + TfrmServerGUI::ActionStartStop, 0);
    }
}

} // namespace
