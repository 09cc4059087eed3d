// The Qt windows driven offscreen as a user would: modal dialogs are answered
// from a timer that finds the dialog the program opened.

#include "../config-ui/FakeWindows.h"
#include "TestSupport.h"
#include "config-ui/qt/ApplicationQt.h"
#include "config-ui/qt/BindingEditorQt.h"
#include "config-ui/qt/ReflectorEditorQt.h"
#include "config-ui/qt/TarnwickWindowQt.h"
#include "desktop/qt/ServerGUIQt.h"
#include "platform/Files.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>
#include <QTimer>
#include <QTableWidget>
#include <gtest/gtest.h>

#include <filesystem>

namespace {

using testsupport::ReadFile;
using testsupport::WriteFile;

const char* const TwoReflectors = "[Reflectors]\nWeb=\nDns=\n"
                                  "[Web]\nMappedPort=80\nMappedHost=backend\n"
                                  "[Web.Bindings]\nWeb.Bindings.0=\n[Web.Bindings.0]\nIP=127.0.0.1\nPort=0\n"
                                  "[Dns]\nType=0\nMappedPort=53\nMappedHost=127.0.0.1\n"
                                  "[Dns.Bindings]\nDns.Bindings.0=\n[Dns.Bindings.0]\nIP=127.0.0.1\nPort=0\n";

// The control of type T whose accessible name is AName.
template <class T> T* Named(QWidget* AParent, const QString& AName) {
    for (T* child : AParent->findChildren<T*>())
        if (child->accessibleName() == AName)
            return child;
    return nullptr;
}

QAction* ActionNamed(QWidget* AParent, const QString& AText) {
    for (QAction* action : AParent->findChildren<QAction*>(Qt::FindDirectChildrenOnly))
        if (action->text() == AText)
            return action;
    return nullptr;
}

// Runs AUser once the modal dialog of type T is open (within a bounded wait).
template <class T> void WhenOpen(std::function<void(T*)> AUser) {
    auto* poll = new QTimer;
    auto deadline = std::make_shared<QDeadlineTimer>(10000);
    QObject::connect(poll, &QTimer::timeout, [poll, deadline, AUser] {
        auto* dialog = dynamic_cast<T*>(QApplication::activeModalWidget());
        if (dialog || deadline->hasExpired()) {
            poll->stop();
            poll->deleteLater();
            if (dialog)
                AUser(dialog);
            else
                ADD_FAILURE() << "the dialog did not open";
        }
    });
    poll->start(10);
}

struct QtWindowsTest : ::testing::Test {
    testsupport::TTempFolder Folder;
    testsupport::TScopedEnv AppData{"TARNWICK_COMMON_APPDATA", Folder.Path()};
    fakes::TServiceManager Services;

    QtWindowsTest() { std::filesystem::create_directories(platform::PathFromUtf8(Folder.File("Tarnwick"))); }
    std::string FileName() const { return Folder.File("Tarnwick") + "/reflectors.ini"; }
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
    bool bindingEdited = false, reflectorEdited = false;
    WhenOpen<TReflectorEditorQt>([&](TReflectorEditorQt* AEditor) {
        Named<QLineEdit>(AEditor, "Name")->setText("Echo");
        Named<QLineEdit>(AEditor, "Host")->setText("127.0.0.1");
        Named<QLineEdit>(AEditor, "Port")->setText("7");
        WhenOpen<TBindingEditorQt>([&](TBindingEditorQt* ABinding) {
            // Typed as a user would: a full octet moves on, 999 resets, leading zeros go.
            auto* first = dynamic_cast<TIPv4AddressEdit*>(Named<QWidget>(ABinding, "IP Address"));
            ASSERT_TRUE(first);
            for (int i = 0; i < 4; ++i)
                first->Octet(i)->clear();
            QTest::keyClicks(first->Octet(0), "127");
            EXPECT_TRUE(first->Octet(1)->hasFocus() || !QApplication::focusWidget());
            QTest::keyClicks(first->Octet(1), "999");
            EXPECT_EQ(first->Octet(1)->text(), "0");
            QTest::keyClicks(first->Octet(2), "00");
            QTest::keyClicks(first->Octet(3), "001");
            auto* port = Named<QLineEdit>(ABinding, "Port");
            EXPECT_EQ(port->text(), "7"); // opened with the mapped port
            port->setText("9090");
            bindingEdited = true;
            Named<QPushButton>(ABinding, "Save")->click();
        });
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

TEST_F(QtWindowsTest, DeleteWithNoAndWithYes) {
    WriteFile(FileName(), TwoReflectors);
    TTarnwickWindowQt window(nullptr, &Services);
    ShowReflectorsTab(window);
    auto* list = Named<QTableWidget>(&window, "Reflectors");
    ASSERT_EQ(list->rowCount(), 2);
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
            EXPECT_EQ(saved, TwoReflectors);
            EXPECT_EQ(list->rowCount(), 2);
        } else {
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
    QAction* startStop = ActionNamed(&window, "Start");
    QAction* config = ActionNamed(&window, "Config");
    ASSERT_TRUE(startStop && config);
    EXPECT_TRUE(config->isEnabled());
    EXPECT_EQ(window.StatusText(), "");
    startStop->trigger();
    EXPECT_EQ(window.StatusText(), "2 reflector(s) active");
    EXPECT_EQ(startStop->text(), "Stop");
    EXPECT_FALSE(config->isEnabled());
    startStop->trigger();
    EXPECT_EQ(window.StatusText(), "0 reflector(s) active");
    EXPECT_EQ(startStop->text(), "Start");
    EXPECT_TRUE(config->isEnabled());
}

TEST_F(QtWindowsTest, EveryControlHasAnAccessibleName) {
    TTarnwickWindowQt window(nullptr, &Services);
    TReflectorEditorQt editor(&window);
    TBindingEditorQt binding(&window);
    TServerGUIQt host;
    for (QWidget* top : std::initializer_list<QWidget*>{&window, &editor, &binding, &host})
        for (QWidget* child : top->findChildren<QWidget*>()) {
            const bool control = qobject_cast<QAbstractButton*>(child) || qobject_cast<QLineEdit*>(child) ||
                                 qobject_cast<QTableWidget*>(child);
            if (control && child->isVisibleTo(top) && child->accessibleName().isEmpty() &&
                !child->inherits("QToolButton"))
                ADD_FAILURE() << top->windowTitle().toStdString() << ": " << child->metaObject()->className();
        }
}

} // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    HookSynchronizeIntoEventLoop();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
