/*
 * Shows the desktop host with Qt widgets and connects them to TfrmServerGUI, which decides what
 * happens. Tool bar clicks reach the core through the action binder and timer ticks through
 * TimerTimer; the core answers through the IServerGUIWindow overrides. The constructor builds
 * every widget those overrides use before it calls FormCreate.
 */
#include "desktop/qt/ServerGUIQt.h"
#include "config-ui/dmReflectorU.h"
#include "config-ui/qt/TarnwickWindowQt.h"
#include "config-ui/qt/StatusViewQt.h"
#include "config-ui/qt/dmReflectorQt.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QToolBar>

TServerGUIQt::TServerGUIQt(QWidget* AOwner) : QMainWindow(AOwner) {
    // The core comes first because the binder needs its action list. Until the binder exists
    // FActions is null, and ActionChanged drops what it is told.
    FCore = std::make_unique<TfrmServerGUI>(*this);
    FActions = new TActionBinder(this, FCore->Actions());
    setWindowTitle(TfrmServerGUI::Caption);
    setAccessibleName(TfrmServerGUI::Caption);
    setWindowIcon(TdmReflector::Instance().ProgramIcon());
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);

    auto* toolBar = addToolBar(QStringLiteral("Tool bar"));
    toolBar->setAccessibleName(QStringLiteral("Tool bar"));
    toolBar->setMovable(false);
    toolBar->setFloatable(false);
    toolBar->setIconSize(QSize(CommonImageSize, CommonImageSize));
    toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolBar->setMinimumHeight(56);
    toolBar->setStyleSheet(QStringLiteral("QToolButton { min-width: 45px; min-height: 44px; }"));
    FActions->FillToolBar(toolBar, TfrmServerGUI::ToolBar);
    // QMainWindow's context menu offers this action to hide the tool bar; disabled, it keeps the
    // bar in view.
    toolBar->toggleViewAction()->setEnabled(false);

    auto* logo = new TLogoQt(this);
    PaintWhite(logo);
    setCentralWidget(logo);

    // SetStatusText writes to this label unchecked, so it must exist before the timer starts or a
    // handler runs.
    FStatus = new QLabel(this);
    statusBar()->addWidget(FStatus, 1);
    statusBar()->setSizeGripEnabled(true);

    Timer = new QTimer(this);
    connect(Timer, &QTimer::timeout, this, [this] { CallHandlerQt(this, [this] { FCore->TimerTimer(); }); });
    Timer->start(TfrmServerGUI::TimerInterval);

    resize(TfrmServerGUI::ClientWidth, TfrmServerGUI::ClientHeight);
    // Needs the size set just above. On an available area of 1920 x 1040 at 0,0 the centre is
    // 959,519 and the window's own is 259,167, so it moves to 700,352.
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    CallHandlerQt(this, [this] { FCore->FormCreate(); });
    FActions->UpdateAll();
}

TServerGUIQt::~TServerGUIQt() = default;

QString TServerGUIQt::StatusText() const {
    return FStatus->text();
}
void TServerGUIQt::SetStatusText(const std::string& AText) {
    // A screen reader reads the bar's name: the text itself, count included.
    FStatus->setText(Q(AText));
    FStatus->setAccessibleName(Q(AText));
    statusBar()->setAccessibleName(Q(AText));
}
void TServerGUIQt::ShowError(const std::string& AMessage) {
    ShowErrorBox(this, AMessage);
}
void TServerGUIQt::RunConfigWindow() {
    // A local object: exec blocks until the dialog closes, and leaving the scope destroys it, also
    // when an exception passes through.
    TTarnwickWindowQt window(this);
    window.exec();
}
void TServerGUIQt::ShowStatusWindow() {
    // Built on first use and then kept: reject only hides the dialog, so a later call shows the
    // same one again.
    if (!FStatusWindow) {
        FStatusWindow = new QDialog(this);
        FStatusWindow->setWindowTitle(TStatusView::Caption);
        FStatusWindow->setAccessibleName(TStatusView::Caption);
        auto* layout = new QVBoxLayout(FStatusWindow);
        auto* list = new TStatusListQt(FStatusWindow, [this] { return FCore->Status(); });
        layout->addWidget(list, 1);
        auto* buttons = new QDialogButtonBox(FStatusWindow);
        QPushButton* close = buttons->addButton(QStringLiteral("&Close"), QDialogButtonBox::RejectRole);
        close->setAccessibleName(QStringLiteral("Close"));
        connect(buttons, &QDialogButtonBox::rejected, FStatusWindow, &QDialog::reject);
        layout->addWidget(buttons);
        FStatusWindow->resize(760, 260);
    }
    FStatusWindow->show();
    FStatusWindow->raise();
    FStatusWindow->activateWindow();
}
void TServerGUIQt::ActionChanged(int AAction, const TActionState& AState) {
    // The core can report a change while it is still being constructed, before there is a binder
    // to pass it to.
    if (FActions)
        FActions->Changed(AAction, AState);
}
