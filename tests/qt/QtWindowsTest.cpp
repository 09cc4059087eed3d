// The Qt windows driven offscreen as a user would: modal dialogs are answered
// from a timer that finds the dialog the program opened.

#include "../config-ui/AddressEntryCases.h"
#include "../config-ui/FakeWindows.h"
#include "NetSupport.h"
#include "TestSupport.h"
#include "config-ui/qt/ApplicationQt.h"
#include "config-ui/qt/BindingEditorQt.h"
#include "config-ui/qt/ReflectorEditorQt.h"
#include "config-ui/qt/StatusViewQt.h"
#include "config-ui/qt/TarnwickWindowQt.h"
#include "desktop/qt/ServerGUIQt.h"
#include "platform/Files.h"

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QCheckBox>
#include <QMessageBox>
#include <QPushButton>
#include <QDialog>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTableWidget>
#include <gtest/gtest.h>

#include <QAccessible>
#include <QStatusBar>

#include <algorithm>
#include <filesystem>

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

// Both reflectors bind to port 0, so the system picks a free port and the tests cannot collide
// with one in use. Web comes first and Dns second, and the tests rely on that order: row 0 of the
// list is Web. DeleteWithNoAndWithYes also compares the file with this text byte for byte.
const char* const TwoReflectors = "[Reflectors]\nWeb=\nDns=\n"
                                  "[Web]\nMappedPort=80\nMappedHost=backend\n"
                                  "[Web.Bindings]\nWeb.Bindings.0=\n[Web.Bindings.0]\nIP=127.0.0.1\nPort=0\n"
                                  "[Dns]\nType=0\nMappedPort=53\nMappedHost=127.0.0.1\n"
                                  "[Dns.Bindings]\nDns.Bindings.0=\n[Dns.Bindings.0]\nIP=127.0.0.1\nPort=0\n";

// The control of type T whose accessible name is AName.
template <class T> T* Named(QWidget* AParent, const QString& AName) {
    // The search covers the whole widget tree and stops at the first match, so T has to tell apart
    // controls that share a name. Asking for QWidget accepts any kind, as the composite address
    // entry needs.
    for (T* child : AParent->findChildren<T*>())
        if (child->accessibleName() == AName)
            return child;
    // Null means no control of that type has the name. Callers that use the result unchecked
    // depend on the exact accessible name.
    return nullptr;
}

// Looks only at actions owned directly by AParent and compares the text they have now. The host's
// one start/stop action is therefore found as "Start" while idle and as "Stop" while running.
QAction* ActionNamed(QWidget* AParent, const QString& AText) {
    for (QAction* action : AParent->findChildren<QAction*>(Qt::FindDirectChildrenOnly))
        if (action->text() == AText)
            return action;
    return nullptr;
}

// Runs AUser once the modal dialog of type T is open (within a bounded wait).
template <class T> void WhenOpen(std::function<void(T*)> AUser) {
    // Must be called before the step that opens the dialog, because that step blocks in the
    // dialog's own event loop. The timer fires inside that loop, which is how AUser gets to run
    // while the caller is still waiting.
    auto* poll = new QTimer;
    // Shared, because the callback outlives this function and needs the deadline to stay alive
    // with it. The limit is ten seconds.
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    QObject::connect(poll, &QTimer::timeout, [poll, deadline, AUser] {
        // Only the topmost modal dialog is seen, and the cast rejects one of another type. While
        // the reflector editor is on top, a poll for the binding editor just keeps waiting.
        auto* dialog = dynamic_cast<T*>(QApplication::activeModalWidget());
        if (dialog || deadline->hasExpired()) {
            // Stopped before AUser runs: AUser may open a further dialog, whose event loop would
            // otherwise fire this timer again and answer the same dialog twice. The deletion is
            // deferred because the timer is still delivering this very signal.
            poll->stop();
            poll->deleteLater();
            if (dialog)
                AUser(dialog);
            else
                ADD_FAILURE() << "the dialog did not open";
        }
    });
    // Returns at once; nothing is polled until an event loop runs.
    poll->start(10);
}

// Shows AWindow active and presses Tab ATimes from wherever the focus is;
// the accessible names of the controls the focus passed, in order.
std::vector<QString> TabWalk(QWidget& AWindow, int ATimes) {
    // Without an active window the application has no focus widget, and the walk would record only
    // empty names.
    AWindow.show();
    AWindow.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowActive(&AWindow));
    std::vector<QString> names;
    for (int i = 0; i < ATimes; ++i) {
        // Read again on each turn, since the previous Tab moved the focus. With no focus yet, the
        // key goes to the window itself.
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : &AWindow, Qt::Key_Tab);
        focus = QApplication::focusWidget();
        // An empty name stands for no focus or for a control without a name. Two of them in a row
        // make ExpectTabReaches fail.
        names.push_back(focus ? focus->accessibleName() : QString());
    }
    return names;
}

// Every name of AExpected is reached, and Tab never stays on the same control.
void ExpectTabReaches(const std::vector<QString>& AWalk, const std::vector<QString>& AExpected) {
    // Only presence is checked, not order, so a walk may start anywhere and go round more than
    // once.
    for (const QString& name : AExpected)
        EXPECT_NE(std::find(AWalk.begin(), AWalk.end(), name), AWalk.end()) << name.toStdString();
    // Neighbours are compared by name, so two different controls with the same name side by side
    // also count as a stuck focus. Starting at 1 lets an empty walk pass through without an
    // access.
    for (std::size_t i = 1; i < AWalk.size(); ++i)
        EXPECT_NE(AWalk[i], AWalk[i - 1]) << "Tab stayed on " << AWalk[i].toStdString();
}

// Gives each test its own data folder and a fake service manager. Folder has to stay declared
// above AppData, which is initialised from its path. Services is a member so that it outlives the
// windows in the test bodies, which are given its address.
struct QtWindowsTest : ::testing::Test {
    testsupport::TTempFolder Folder;
    testsupport::TScopedEnv AppData{"TARNWICK_COMMON_APPDATA", Folder.Path()};
    fakes::TServiceManager Services;

    // FileName() points into this subfolder, so it has to exist before a test writes its
    // reflectors there.
    QtWindowsTest() { std::filesystem::create_directories(platform::PathFromUtf8(Folder.File("Tarnwick"))); }
    std::string FileName() const { return Folder.File("Tarnwick") + "/reflectors.ini"; }
    // Events are processed after the show and again after the page change, so that whatever either
    // of them queued is done before the caller reads the list.
    void ShowReflectorsTab(TTarnwickWindowQt& AWindow) {
        AWindow.show();
        QApplication::processEvents();
        AWindow.findChild<QTabWidget*>()->setCurrentIndex(TfrmTarnwick::tabReflectors);
        QApplication::processEvents();
    }
};

TEST_F(QtWindowsTest, AddAReflectorThroughBothDialogs) {
    TTarnwickWindowQt window(nullptr, &Services);
    ShowReflectorsTab(window);
    // Set inside the callbacks and checked at the end, so the test cannot pass if a dialog was
    // never answered.
    bool bindingEdited = false, reflectorEdited = false;
    // The callbacks nest as the dialogs do: this one waits for the trigger at the end of the test,
    // and arms the one for the binding editor before triggering Add itself. Capturing by reference
    // works because each trigger returns only after its dialog has closed.
    WhenOpen<TReflectorEditorQt>([&](TReflectorEditorQt* AEditor) {
        Named<QLineEdit>(AEditor, "Name")->setText("Echo");
        Named<QLineEdit>(AEditor, "Host")->setText("127.0.0.1");
        Named<QLineEdit>(AEditor, "Port")->setText("7");
        WhenOpen<TBindingEditorQt>([&](TBindingEditorQt* ABinding) {
            // Typed as a user would: a full octet moves on, 999 resets, leading zeros go.
            auto* first = dynamic_cast<TIPv4AddressEdit*>(Named<QWidget>(ABinding, "IP Address"));
            ASSERT_TRUE(first);
            // Empties the octets the dialog opened with, so that the typed digits do not mix with
            // them.
            for (int i = 0; i < 4; ++i)
                first->Octet(i)->clear();
            QTest::keyClicks(first->Octet(0), "127");
            // The second half accepts a platform where no widget holds the focus at all.
            EXPECT_TRUE(first->Octet(1)->hasFocus() || !QApplication::focusWidget());
            QTest::keyClicks(first->Octet(1), "999");
            EXPECT_EQ(first->Octet(1)->text(), "0");
            // Together with the octets above, the typed 127, 999, 00 and 001 have to come out as
            // 127.0.0.1.
            QTest::keyClicks(first->Octet(2), "00");
            QTest::keyClicks(first->Octet(3), "001");
            // The 7 was typed into the reflector editor a moment ago and not yet saved, so the
            // default comes from the open form, not from stored settings.
            auto* port = Named<QLineEdit>(ABinding, "Port");
            EXPECT_EQ(port->text(), "7"); // opened with the mapped port
            port->setText("9090");
            bindingEdited = true;
            Named<QPushButton>(ABinding, "Save")->click();
        });
        // Blocks until the binding editor has closed, so the new row can be counted on the next
        // line.
        ActionNamed(AEditor, "Add")->trigger();
        EXPECT_EQ(AEditor->findChild<QTableWidget*>()->rowCount(), 1);
        reflectorEdited = true;
        Named<QPushButton>(AEditor, "Save")->click();
    });
    ActionNamed(&window, "Add")->trigger();
    EXPECT_TRUE(bindingEdited);
    EXPECT_TRUE(reflectorEdited);
    const std::string saved = ReadFile(FileName());
    EXPECT_NE(saved.find("[Echo]"), std::string::npos) << saved;
    EXPECT_NE(saved.find("IP=127.0.0.1\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("Port=9090"), std::string::npos) << saved;
    auto* list = Named<QTableWidget>(&window, "Reflectors");
    ASSERT_EQ(list->rowCount(), 1);
    EXPECT_EQ(list->item(0, 0)->text(), "Echo");
}

// The shared table of typed keys, clicks and pastes, played through the real
// address entry with key and mouse events.
TEST_F(QtWindowsTest, TheAddressEntrySavesWhatWasTyped) {
    using namespace addressentry;
    for (const TCase& c : Cases()) {
        SCOPED_TRACE(c.Name);
        // A new dialog for each case, so no text or focus carries over from the one before.
        TBindingEditorQt binding(nullptr);
        // Goes in as the address to open with and comes back from Execute as the saved one.
        std::string ip = c.Opened;
        std::int32_t port = 80;
        WhenOpen<TBindingEditorQt>([&](TBindingEditorQt* ADialog) {
            auto* entry = dynamic_cast<TIPv4AddressEdit*>(Named<QWidget>(ADialog, "IP Address"));
            ASSERT_TRUE(entry);
            // The keys below go to the focus widget, which exists only while a window is active.
            ADialog->activateWindow();
            QApplication::processEvents();
            for (const TStep& step : c.Steps) {
                switch (step.Kind) {
                case TStepKind::Click: {
                    QLineEdit* box = entry->Octet(step.Box);
                    // Two pixels inside the right edge at half height; in a box 40 wide that is x
                    // = 38. A click to the right of the text puts the caret behind its last digit.
                    QTest::mouseClick(box, Qt::LeftButton, {}, QPoint(box->width() - 2, box->height() / 2));
                    break;
                }
                case TStepKind::Type:
                    // Sent one key at a time, asking for the focus anew, because a full octet
                    // moves on in the middle of a text: after "127" the next digit belongs to the
                    // second box.
                    for (const char key : step.Text)
                        QTest::keyClicks(QApplication::focusWidget(), QString(QChar(key)));
                    break;
                case TStepKind::Paste:
                    // Pasting goes through the clipboard and Ctrl+V, so the entry's own handling
                    // of the key is what gets tested.
                    QGuiApplication::clipboard()->setText(QString::fromStdString(step.Text));
                    QTest::keyClick(QApplication::focusWidget(), Qt::Key_V, Qt::ControlModifier);
                    break;
                }
            }
            Named<QPushButton>(ADialog, "Save")->click();
        });
        // Opens the dialog and returns after the callback has pressed Save; true means the address
        // was accepted.
        EXPECT_TRUE(binding.Core().Execute(ip, port));
        EXPECT_EQ(ip, c.Saved);
    }
}

// The IPv6 entry through the real widgets: the check box puts it in the
// octets' place, typing goes through its character filter, and Save takes
// its address or shows the core's message.
TEST_F(QtWindowsTest, TheIPv6Entry) {
    for (const auto& c : addressentry::IPv6Cases()) {
        SCOPED_TRACE(c.Name);
        TBindingEditorQt binding(nullptr);
        std::string ip = c.Opened;
        std::int32_t port = 80;
        std::string message;
        WhenOpen<TBindingEditorQt>([&](TBindingEditorQt* ADialog) {
            auto* check = Named<QCheckBox>(ADialog, "IPv6");
            auto* entry = Named<QLineEdit>(ADialog, "IPv6 Address");
            ASSERT_TRUE(check && entry);
            // Without a tick in the case, the opened address alone must have switched the dialog
            // to IPv6. The checks that follow hold for both ways in.
            if (c.Tick)
                QTest::mouseClick(check, Qt::LeftButton);
            EXPECT_TRUE(check->isChecked());
            EXPECT_TRUE(entry->isVisible());
            EXPECT_FALSE(Named<QWidget>(ADialog, "IP Address")->isVisible());
            // A null Typed leaves the opened address in place, so Save is tried on it unchanged.
            if (c.Typed) {
                entry->clear();
                QTest::keyClicks(entry, c.Typed);
            }
            // A null Saved means the address must be refused. The message box opens inside the
            // click on Save, so its answer has to be armed first. The refusal leaves the editor
            // open, and Cancel then closes it so that Execute can return.
            if (!c.Saved)
                WhenOpen<QMessageBox>([&](QMessageBox* ABox) {
                    message = ABox->text().toStdString();
                    ABox->button(QMessageBox::Ok)->click();
                    Named<QPushButton>(ADialog, "Cancel")->click();
                });
            Named<QPushButton>(ADialog, "Save")->click();
        });
        EXPECT_EQ(binding.Core().Execute(ip, port), c.Saved != nullptr);
        // After a refusal and Cancel the caller's address must be exactly what it was before.
        EXPECT_EQ(ip, c.Saved ? c.Saved : c.Opened);
        if (!c.Saved) {
            EXPECT_EQ(message, TfrmBindingEditor::InvalidAddressMessage);
        }
    }
}

TEST_F(QtWindowsTest, DeleteWithNoAndWithYes) {
    WriteFile(FileName(), TwoReflectors);
    TTarnwickWindowQt window(nullptr, &Services);
    ShowReflectorsTab(window);
    auto* list = Named<QTableWidget>(&window, "Reflectors");
    ASSERT_EQ(list->rowCount(), 2);
    // No comes first because it must leave everything in place for Yes to delete. Row 0 is
    // selected again for each round.
    for (const auto answer : {QMessageBox::No, QMessageBox::Yes}) {
        list->selectRow(0);
        QString asked;
        WhenOpen<QMessageBox>([&](QMessageBox* ABox) {
            asked = ABox->text();
            ABox->button(answer)->click();
        });
        ActionNamed(&window, "Delete")->trigger();
        EXPECT_EQ(asked, "Delete \"Web\"?");
        const std::string saved = ReadFile(FileName());
        if (answer == QMessageBox::No) {
            // Refusing the deletion must not change a single byte of the file.
            EXPECT_EQ(saved, TwoReflectors);
            EXPECT_EQ(list->rowCount(), 2);
        } else {
            // The name may not survive anywhere: its entry in the list, its own section and its
            // binding sections all contain "Web".
            EXPECT_EQ(saved.find("Web"), std::string::npos) << saved;
            EXPECT_EQ(list->rowCount(), 1);
        }
    }
}

TEST_F(QtWindowsTest, TheHostStartsAndStopsTwoReflectors) {
    WriteFile(FileName(), TwoReflectors);
    TServerGUIQt window;
    window.show();
    QApplication::processEvents();
    // The pointer is kept over both clicks, since the same action changes its text between Start
    // and Stop.
    QAction* startStop = ActionNamed(&window, "Start");
    QAction* config = ActionNamed(&window, "Config");
    ASSERT_TRUE(startStop && config);
    EXPECT_TRUE(config->isEnabled());
    // The status stays empty until the first command; only then is a count shown.
    EXPECT_EQ(window.StatusText(), "");
    startStop->trigger();
    EXPECT_EQ(window.StatusText(), "2 reflector(s) active");
    EXPECT_EQ(startStop->text(), "Stop");
    // The configuration is locked while reflectors run and opens again after the stop.
    EXPECT_FALSE(config->isEnabled());
    startStop->trigger();
    EXPECT_EQ(window.StatusText(), "0 reflector(s) active");
    EXPECT_EQ(startStop->text(), "Start");
    EXPECT_TRUE(config->isEnabled());
}

// The host's Status window (Alt+T) follows its reflectors every second; the
// configuration window's Status tab says when no service runs.
TEST_F(QtWindowsTest, TheStatusWindowAndTabShowTheReflectors) {
    WriteFile(FileName(), TwoReflectors);
    TServerGUIQt host;
    host.show();
    host.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&host));
    ActionNamed(&host, "Start")->trigger();
    QTest::keyClick(&host, Qt::Key_T, Qt::AltModifier);
    ASSERT_TRUE(host.StatusWindow());
    EXPECT_TRUE(host.StatusWindow()->isVisible());
    auto* list = Named<QTableWidget>(host.StatusWindow(), TStatusView::Caption);
    ASSERT_TRUE(list);
    // Checked with no waiting in between, so the window must fill its list when it opens, not at
    // its first refresh.
    EXPECT_EQ(list->rowCount(), 2);
    EXPECT_EQ(list->item(0, 2)->text(), "running");
    EXPECT_EQ(list->horizontalHeaderItem(7)->text(), "Not allowed");
    EXPECT_EQ(list->horizontalHeaderItem(10)->text(), "Bytes out");
    // Found under its new text, as the running host has renamed the action.
    ActionNamed(&host, "Stop")->trigger();
    // The next refresh, at most a second away, shows that none runs.
    EXPECT_TRUE(QTest::qWaitFor([&] { return list->rowCount() == 0; }, 5000));
    // An empty list is explained by a message, which has to change along with the rows.
    auto* status = host.StatusWindow()->findChild<TStatusListQt*>();
    EXPECT_EQ(status->Message(), "No reflector is running");
    QTest::keyClick(host.StatusWindow(), Qt::Key_Escape);
    EXPECT_FALSE(host.StatusWindow()->isVisible());

    TTarnwickWindowQt window(nullptr, &Services);
    window.show();
    QApplication::processEvents();
    auto* tabs = window.findChild<QTabWidget*>();
    ASSERT_EQ(tabs->count(), 4);
    EXPECT_EQ(tabs->tabText(TfrmTarnwick::tabStatus), "Status");
    tabs->setCurrentIndex(TfrmTarnwick::tabStatus);
    QApplication::processEvents();
    // This window asks the service manager, here the fake one with no running service, so its
    // message differs from the host's.
    EXPECT_EQ(window.ServiceStatus()->Message(), "Tarnwick service is not running");
    EXPECT_EQ(window.ServiceStatus()->List()->rowCount(), 0);
}

TEST_F(QtWindowsTest, TabReachesEveryCommandOfTheHost) {
    TServerGUIQt host;
    // Seven presses for four commands, so the walk goes past them whatever it starts from.
    ExpectTabReaches(TabWalk(host, 7), {"Start", "Refresh", "Config", "Status"});
    // Alt and the caption's first letter: Refresh.
    QTest::keyClick(&host, Qt::Key_R, Qt::AltModifier);
    EXPECT_EQ(host.StatusText(), "0 reflector(s) active");
}

TEST_F(QtWindowsTest, TabReachesEveryControlOfTheConfigurationWindow) {
    WriteFile(FileName(), TwoReflectors);
    TTarnwickWindowQt window(nullptr, &Services);
    ShowReflectorsTab(window);
    // Edit and Delete work on a selected reflector, so one is chosen before the walk expects to
    // reach them.
    Named<QTableWidget>(&window, "Reflectors")->selectRow(0);
    QApplication::processEvents();
    const auto walk = TabWalk(window, 12);
    // The list does not keep Tab for its cells: Add, Edit, Delete and Refresh
    // come round again after it.
    ExpectTabReaches(walk, {"Add", "Edit", "Delete", "Refresh", "Reflectors"});
    // The first walk is already stored, so changing the page cannot affect it.
    window.findChild<QTabWidget*>()->setCurrentIndex(TfrmTarnwick::tabGeneral);
    QApplication::processEvents();
    ExpectTabReaches(TabWalk(window, 4), {"Start"});
}

TEST_F(QtWindowsTest, TabReachesEveryControlOfTheEditors) {
    TReflectorSettings settings;
    // One binding gives the table a row to select.
    settings.AddBindings("127.0.0.1", 7);
    TReflectorEditorQt editor(nullptr);
    std::vector<QString> walk;
    WhenOpen<TReflectorEditorQt>([&](TReflectorEditorQt* ADialog) {
        Named<QTableWidget>(ADialog, "Bindings")->selectRow(0);
        QApplication::processEvents();
        // Collected while the dialog is open and checked after it has closed; 18 presses cover the
        // twelve expected names with some to spare.
        walk = TabWalk(*ADialog, 18);
        // Alt and a label's first letter: the box it names.
        QTest::keyClick(ADialog, Qt::Key_H, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), Named<QLineEdit>(ADialog, "Host"));
        Named<QPushButton>(ADialog, "Cancel")->click();
    });
    // Blocks until the callback presses Cancel. Only the walk matters here, so the result is not
    // looked at.
    editor.Core().Edit(settings);
    ExpectTabReaches(walk,
                     {"Enabled", "Name", "TCP", "Host", "Port", TfrmReflectorEditor::AllowedClientsLabel,
                      TfrmReflectorEditor::MaxConnectionsLabel, "Add",
                      TfrmReflectorEditor::RemoveBindingCaption, "Bindings", "Save", "Cancel"});

    TBindingEditorQt binding(nullptr);
    std::string ip = "0.0.0.0";
    std::int32_t port = 1;
    WhenOpen<TBindingEditorQt>([&](TBindingEditorQt* ADialog) {
        walk = TabWalk(*ADialog, 10);
        Named<QPushButton>(ADialog, "Cancel")->click();
    });
    binding.Core().Execute(ip, port);
    // Each octet is its own Tab stop with its own name, so a screen reader can tell the four boxes
    // apart.
    ExpectTabReaches(walk, {"IP Address octet 1", "IP Address octet 2", "IP Address octet 3",
                            "IP Address octet 4", "...", "Port", "Save", "Cancel", "IPv6"});
}

TEST_F(QtWindowsTest, SessionModeByKeyboardForAUdpReflector) {
    TReflectorSettings settings;
    settings.SetReflectorName("Tunnel");
    settings.SetMappedPort(51820);
    settings.AddBindings("127.0.0.1", 51820);
    TReflectorEditorQt editor(nullptr);
    std::vector<QString> walk;
    WhenOpen<TReflectorEditorQt>([&](TReflectorEditorQt* ADialog) {
        auto* sessions = Named<QCheckBox>(ADialog, TfrmReflectorEditor::SessionsCaption);
        auto* idle = Named<QLineEdit>(ADialog, TfrmReflectorEditor::IdleTimeLabel);
        EXPECT_FALSE(sessions->isEnabled()); // a TCP reflector
        // Alt and a caption's first letter clicks the button, after a short show of the press.
        const auto settled = [](auto APredicate) {
            // The delayed click arrives through the event loop, so events are processed before
            // each look at the condition.
            return testsupport::WaitFor([&] {
                QApplication::processEvents();
                return APredicate();
            });
        };
        // The two controls unlock in steps: choosing UDP enables the sessions box, and only
        // ticking that enables the idle time.
        QTest::keyClick(ADialog, Qt::Key_U, Qt::AltModifier);
        ASSERT_TRUE(settled([&] { return sessions->isEnabled(); }));
        EXPECT_FALSE(idle->isEnabled());
        QTest::keyClick(ADialog, Qt::Key_K, Qt::AltModifier);
        ASSERT_TRUE(settled([&] { return sessions->isChecked(); }));
        EXPECT_TRUE(idle->isEnabled());
        QTest::keyClick(ADialog, Qt::Key_I, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), idle);
        EXPECT_EQ(idle->text(), "120");
        // Selected first so that typing replaces the 120 instead of adding digits to it.
        idle->selectAll();
        QTest::keyClicks(idle, "45");
        // Walked only now, because Tab skips disabled controls and would have missed both the
        // sessions box and the idle time earlier.
        walk = TabWalk(*ADialog, 14);
        Named<QPushButton>(ADialog, "Save")->click();
    });
    // Save makes Edit return true and write the form back into settings, which the checks below
    // read.
    ASSERT_TRUE(editor.Core().Edit(settings));
    ExpectTabReaches(walk, {"Port", TfrmReflectorEditor::SessionsCaption, TfrmReflectorEditor::IdleTimeLabel});
    EXPECT_EQ(settings.ReflectorType(), refUDP);
    EXPECT_TRUE(settings.UDPSessions());
    EXPECT_EQ(settings.UDPIdleTimeout(), 45);
}

// The client limits by keyboard alone: Alt and each label's first letter
// reach the boxes, and the list shows the reflector as restricted.
TEST_F(QtWindowsTest, ClientLimitsByKeyboard) {
    TReflectorSettings settings;
    settings.SetReflectorName("Web");
    settings.SetMappedPort(80);
    settings.AddBindings("127.0.0.1", 8080);
    TReflectorEditorQt editor(nullptr);
    WhenOpen<TReflectorEditorQt>([&](TReflectorEditorQt* ADialog) {
        auto* list = Named<QLineEdit>(ADialog, TfrmReflectorEditor::AllowedClientsLabel);
        auto* limit = Named<QLineEdit>(ADialog, TfrmReflectorEditor::MaxConnectionsLabel);
        ASSERT_NE(list, nullptr);
        ASSERT_NE(limit, nullptr);
        // A reflector without limits opens with an empty list and a limit of 0.
        EXPECT_EQ(list->text(), "");
        EXPECT_EQ(limit->text(), "0");
        QTest::keyClick(ADialog, Qt::Key_O, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), list);
        QTest::keyClicks(list, "10.0.0.0/8, 2001:db8::/32");
        QTest::keyClick(ADialog, Qt::Key_M, Qt::AltModifier);
        EXPECT_EQ(QApplication::focusWidget(), limit);
        limit->selectAll();
        QTest::keyClicks(limit, "200");
        Named<QPushButton>(ADialog, "Save")->click();
    });
    ASSERT_TRUE(editor.Core().Edit(settings));
    // The list is kept as typed, including the space after the comma.
    EXPECT_EQ(settings.AllowedClients(), "10.0.0.0/8, 2001:db8::/32");
    EXPECT_EQ(settings.MaxConnections(), 200);

    std::string text = TwoReflectors;
    // This host line occurs only in the Web section, so Dns stays unrestricted. If the line were
    // ever renamed in TwoReflectors, find would give npos and insert would throw.
    text.insert(text.find("MappedHost=backend\n"), "AllowedClients=127.0.0.1\n");
    WriteFile(FileName(), text);
    TTarnwickWindowQt window(nullptr, &Services);
    ShowReflectorsTab(window);
    auto* reflectors = Named<QTableWidget>(&window, TfrmTarnwick::PageCaptions[TfrmTarnwick::tabReflectors]);
    ASSERT_NE(reflectors, nullptr);
    ASSERT_EQ(reflectors->columnCount(), 4);
    EXPECT_EQ(reflectors->horizontalHeaderItem(3)->text(), "Clients");
    EXPECT_EQ(reflectors->item(0, 3)->text(), "listed only");
    // The column stays blank for a reflector without an allowed list.
    EXPECT_EQ(reflectors->item(1, 3)->text(), "");
}

TEST_F(QtWindowsTest, AScreenReaderHearsWhatIsShown) {
    TServerGUIQt host;
    // No reflectors file exists in this test, so the count is 0.
    ActionNamed(&host, "Refresh")->trigger();
    // The status bar's name is its text, count included.
    EXPECT_EQ(host.statusBar()->accessibleName(), "0 reflector(s) active");
    // Asks through the accessibility interface, the way a screen reader does, and not only through
    // the widget's property.
    const QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(host.statusBar());
    ASSERT_TRUE(bar);
    EXPECT_EQ(bar->text(QAccessible::Name), "0 reflector(s) active");
    // The configuration window is a window as the main window, a dialog over the host.
    TTarnwickWindowQt main(nullptr, &Services);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&main)->role(), QAccessible::Window);
    // Only the parent differs from the window above, and the role has to follow from it.
    TTarnwickWindowQt owned(&host, &Services);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(&owned)->role(), QAccessible::Dialog);
}

TEST_F(QtWindowsTest, EveryControlHasAnAccessibleName) {
    TTarnwickWindowQt window(nullptr, &Services);
    TReflectorEditorQt editor(&window);
    TBindingEditorQt binding(&window);
    TServerGUIQt host;
    // The editors are children of the window as well, but being hidden dialogs their controls do
    // not count as visible to it. They are checked in their own turn.
    for (QWidget* top : std::initializer_list<QWidget*>{&window, &editor, &binding, &host})
        for (QWidget* child : top->findChildren<QWidget*>()) {
            const bool control = qobject_cast<QAbstractButton*>(child) || qobject_cast<QLineEdit*>(child) ||
                                 qobject_cast<QTableWidget*>(child);
            // isVisibleTo answers as if the top window were shown, so the windows need not be
            // opened, while controls hidden on purpose are left out. Tool buttons, subclasses
            // included, are exempt.
            if (control && child->isVisibleTo(top) && child->accessibleName().isEmpty() &&
                !child->inherits("QToolButton"))
                ADD_FAILURE() << top->windowTitle().toStdString() << ": " << child->metaObject()->className();
        }
}

} // namespace

int main(int argc, char** argv) {
    // Has to be set before the application object is built, since that is when Qt picks its
    // platform plugin. A value already in the environment wins, so the tests can also run on a
    // real display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    HookSynchronizeIntoEventLoop();
    ::testing::InitGoogleTest(&argc, argv);
    // The application object lives until this returns, so it outlasts every widget the tests
    // create on the stack. The result becomes the exit code, nonzero if a test failed.
    return RUN_ALL_TESTS();
}
