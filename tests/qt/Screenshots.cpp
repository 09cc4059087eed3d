// Renders every window and dialog of the desktop programs into PNG files for
// the README, on a settings file of its own. Run by scripts/screenshots.sh
// under Xvfb: tarnwick_screenshots <folder> [<suffix>].

#include "TestSupport.h"
#include "config-ui/qt/ApplicationQt.h"
#include "config-ui/qt/BindingEditorQt.h"
#include "config-ui/qt/ReflectorEditorQt.h"
#include "config-ui/qt/ScrollTextQt.h"
#include "config-ui/qt/StatusViewQt.h"
#include "config-ui/qt/TarnwickWindowQt.h"
#include "config-ui/qt/dmReflectorQt.h"
#include "desktop/qt/ServerGUIQt.h"
#include "platform/Files.h"
#include "service/ControlChannel.h"
#include "service/ServiceStatus.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QDialog>
#include <QTabWidget>
#include <QTimer>
#include <QTableWidget>

#include <filesystem>
#include <functional>
#include <iostream>

namespace {

// File-scope so that Save and the nested timer callbacks below reach them without captures. main
// fills both in before the first picture is taken.
QString Folder, Suffix;

// Writes one widget to Folder/AName+Suffix.png and prints the path: folder "out", name
// "config-about" and suffix "-dark" give out/config-about-dark.png. grab() paints the widget and
// its children rather than the screen, so a popup menu open over a dialog is not in the picture.
void Save(QWidget* AWidget, const char* AName) {
    // Layout and repaint events queued by the last change are handled first; without this the
    // picture could show the state before it.
    QApplication::processEvents();
    const QString file = Folder + "/" + AName + Suffix + ".png";
    AWidget->grab().save(file);
    std::cout << file.toStdString() << "\n";
}

// Runs AShot on the modal dialog once it is open and painted, then closes it.
void WhenOpen(std::function<void(QWidget*)> AShot) {
    // Opening a modal dialog blocks its caller, so the timer has to be armed before the call that
    // opens it; the dialog's own event loop then fires it. AShot itself has to end the dialog, or
    // that call does not return. If no modal widget is open after 400 ms, AShot is not run.
    QTimer::singleShot(400, [AShot] {
        if (QWidget* dialog = QApplication::activeModalWidget())
            AShot(dialog);
    });
}

// The order under [Reflectors] matters, because main picks reflectors by row: row 0 is meant to be
// Web, with three bindings, and row 3 Tunnel, with UDPSessions=1. Renaming or reordering sections
// changes what the pictures show.
const char* const Settings =
    "[Reflectors]\nWeb=\nDns=\nAdmin=\nTunnel=\n"
    "[Web]\nEnabled=1\nType=0\nMappedPort=80\nMappedHost=backend.example.org\n"
    "AllowedClients=10.0.0.0/8, 192.168.1.0/24 2001:db8::/32\nMaxConnections=200\n"
    "[Web.Bindings]\nWeb.Bindings.0=\nWeb.Bindings.1=\nWeb.Bindings.2=\n"
    "[Web.Bindings.0]\nIP=127.0.0.1\nPort=0\n[Web.Bindings.1]\nIP=0.0.0.0\nPort=8080\n"
    "[Web.Bindings.2]\nIP=::\nPort=8080\n"
    "[Dns]\nEnabled=1\nType=1\nMappedPort=53\nMappedHost=127.0.0.1\n"
    "[Dns.Bindings]\nDns.Bindings.0=\n[Dns.Bindings.0]\nIP=127.0.0.1\nPort=0\n"
    "[Admin]\nEnabled=0\nType=0\nMappedPort=22\nMappedHost=10.0.0.5\nAllowedClients=10.0.0.0/24\n"
    "[Tunnel]\nEnabled=1\nType=1\nMappedPort=51820\nMappedHost=10.0.0.2\nUDPSessions=1\nUDPIdleTimeout=180\n"
    "[Tunnel.Bindings]\nTunnel.Bindings.0=\n[Tunnel.Bindings.0]\nIP=0.0.0.0\nPort=51820\n";

} // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    HookSynchronizeIntoEventLoop();
    if (argc < 2) {
        std::cerr << "usage: tarnwick_screenshots <folder> [<suffix>]\n";
        return 2;
    }
    Folder = QString::fromLocal8Bit(argv[1]);
    Suffix = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    // QPixmap::save does not create folders, so the target must exist before the first Save. An
    // existing folder is left as it is.
    std::filesystem::create_directories(platform::PathFromUtf8(Folder.toStdString()));
    testsupport::TTempFolder data;
    // Set before the first window or TReflectors is made, so that they find the settings written
    // below instead of the user's own.
    testsupport::TScopedEnv appData("TARNWICK_COMMON_APPDATA", data.Path());
    std::filesystem::create_directories(platform::PathFromUtf8(data.File("Tarnwick")));
    testsupport::WriteFile(data.File("Tarnwick") + "/reflectors.ini", Settings);

    {
        TTarnwickWindowQt window;
        window.show();
        QApplication::processEvents();
        Save(&window, "config-general");
        auto* tabs = window.findChild<QTabWidget*>();
        tabs->setCurrentIndex(TfrmTarnwick::tabReflectors);
        QTableWidget* list = nullptr;
        // The window holds several tables; the reflector list is told from the others by its
        // accessible name, which must equal the caption of its tab.
        for (auto* table : window.findChildren<QTableWidget*>())
            if (table->accessibleName() == TfrmTarnwick::PageCaptions[TfrmTarnwick::tabReflectors])
                list = table;
        list->selectRow(0);
        Save(&window, "config-reflectors");
        tabs->setCurrentIndex(TfrmTarnwick::tabAbout);
        window.Credits()->Freeze(24);
        Save(&window, "config-about");
        {
            // The Status tab as it shows a running service: the reflectors of
            // the same file, answered on the control channel.
            TReflectors service;
            service.LoadSettings();
            service.Start();
            // The handler asks the service for its status at each request, so the service must
            // outlive the channel. Being declared first, it is destroyed last.
            TControlChannel channel(TControlChannel::DefaultPath(), [&service](const std::string& ARequest) {
                return ControlAnswer(ARequest, service.Status());
            });
            channel.Start();
            tabs->setCurrentIndex(TfrmTarnwick::tabStatus);
            window.ServiceStatus()->Refresh();
            Save(&window, "config-status");
            // The second status picture needs only the channel gone: the reflectors run on until
            // service.Stop(), but the tab has no one left to ask.
            channel.Stop();
            window.ServiceStatus()->Refresh();
            Save(&window, "config-status-stopped");
            service.Stop();
        }
        tabs->setCurrentIndex(TfrmTarnwick::tabReflectors);
        list->selectRow(0);

        // Armed before the Delete action is triggered, since trigger() returns only after the box
        // is answered. Answering No keeps the Web row for the editor pictures that follow.
        WhenOpen([](QWidget* ABox) {
            Save(ABox, "confirm-delete");
            static_cast<QMessageBox*>(ABox)->button(QMessageBox::No)->click();
        });
        for (QAction* action : window.findChildren<QAction*>())
            if (action->text() == "Delete")
                action->trigger();

        // Two modal dialogs are nested here. The double click below opens the reflector editor;
        // this callback takes its picture, arms a second shot and triggers Add, which blocks in
        // the binding editor. Cancelling that one lets trigger() return, and cancelling the
        // reflector editor then lets the double click return.
        WhenOpen([](QWidget* AEditor) {
            auto* bindings = AEditor->findChild<QTableWidget*>();
            bindings->selectRow(1);
            Save(AEditor, "reflector-editor");
            WhenOpen([](QWidget* ABinding) {
                auto* binding = static_cast<TBindingEditorQt*>(ABinding);
                binding->Core().btnIPAddressClick();
                // The address menu gets 300 ms to appear. The pointer stays valid because the
                // binding editor is closed only by the last line of this callback.
                QTimer::singleShot(300, [binding] {
                    Save(binding, "binding-editor");
                    // The dialog with its address menu open, as the user sees it.
                    auto* menu = binding->findChild<QMenu*>();
                    // The menu is a window of its own, so the two are grabbed apart and joined at
                    // the menu's offset from the dialog. A 400x300 dialog with a 200x100 menu at
                    // (250, 280) needs a 450x380 picture; what neither covers stays transparent.
                    QPixmap dialog = binding->grab();
                    const QPixmap popup = menu->grab();
                    const QPoint at = binding->mapFromGlobal(menu->pos());
                    QPixmap both(std::max(dialog.width(), at.x() + popup.width()),
                                 std::max(dialog.height(), at.y() + popup.height()));
                    both.fill(Qt::transparent);
                    QPainter painter(&both);
                    painter.drawPixmap(0, 0, dialog);
                    painter.drawPixmap(at, popup);
                    // Drawing has to be finished before the pixmap is saved.
                    painter.end();
                    both.save(Folder + "/binding-editor-menu" + Suffix + ".png");
                    menu->close();
                    // The same dialog with an IPv6 address in the IPv6 entry.
                    binding->IPv6Check()->click();
                    binding->IPv6Edit()->setText("2001:db8::5");
                    Save(binding, "binding-editor-ipv6");
                    binding->Core().ActionCancelExecute();
                });
            });
            for (QAction* action : AEditor->findChildren<QAction*>())
                if (action->text() == "Add")
                    action->trigger();
            static_cast<TReflectorEditorQt*>(AEditor)->Core().ActionCancelExecute();
        });
        list->selectRow(0);
        window.Core().ListViewReflectorsDblClick();

        // A UDP reflector in session mode.
        WhenOpen([](QWidget* AEditor) {
            Save(AEditor, "reflector-editor-sessions");
            static_cast<TReflectorEditorQt*>(AEditor)->Core().ActionCancelExecute();
        });
        list->selectRow(3);
        window.Core().ListViewReflectorsDblClick();
    }
    {
        TServerGUIQt host;
        host.show();
        QApplication::processEvents();
        Save(&host, "gui-stopped");
        // The same action starts and stops the reflectors, so it is triggered a second time at the
        // end to leave them stopped before the window is destroyed.
        host.Core().Actions().Trigger(TfrmServerGUI::ActionStartStop);
        Save(&host, "gui-running");
        host.Core().Actions().Trigger(TfrmServerGUI::ActionStatus);
        QApplication::processEvents();
        Save(host.StatusWindow(), "gui-status");
        host.StatusWindow()->close();
        host.Core().Actions().Trigger(TfrmServerGUI::ActionStartStop);
    }
    return 0;
}
