/*
 * Builds the four-page configuration window and connects its widgets to the TfrmTarnwick core,
 * which decides what happens. User events go to the core through CallHandlerQt or an action of
 * TActionBinder; the core answers through the ITarnwickWindow methods, which fill lists, open
 * dialogs and update actions. The constructor keeps an order: core, binder, pages, signals, then
 * FormCreate. Long work runs on one worker thread held in FWorker, and its follow-up returns to
 * the GUI thread.
 */
#include "config-ui/qt/TarnwickWindowQt.h"
#include "config-ui/dmReflectorU.h"
#include "config-ui/qt/ReflectorEditorQt.h"
#include "config-ui/qt/ScrollTextQt.h"
#include "config-ui/qt/StatusViewQt.h"
#include "config-ui/qt/dmReflectorQt.h"
#include "service/ControlChannel.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>
#include <QThread>
#include <QTimer>
#include <QToolBar>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

QWidget* WhitePage(QWidget* AParent) {
    auto* page = new QWidget(AParent);
    PaintWhite(page);
    return page;
}

// The window is a dialog to Qt (it runs modally in the desktop host), but as
// the configuration program's main window a screen reader should announce it
// as a window.
QAccessibleInterface* MainWindowAccessible(const QString&, QObject* AObject) {
    auto* window = dynamic_cast<TTarnwickWindowQt*>(AObject);
    // Null leaves the object to Qt's other accessibility factories. A window with a parent is one
    // shown by a host, and keeps its role as a dialog.
    if (!window || window->parentWidget())
        return nullptr;
    return new QAccessibleWidget(window, QAccessible::Window);
}

} // namespace

TTarnwickWindowQt::TTarnwickWindowQt(QWidget* AOwner, TServiceControlManager* AManager) : QDialog(AOwner) {
    // A function-local static, so that the factory is installed once however many windows are
    // created.
    static const bool factoryInstalled = (QAccessible::installFactory(MainWindowAccessible), true);
    (void)factoryInstalled;
    // The widget pointers are not set yet, so the core must not use the pages before FormCreate is
    // called below. The binder comes next because it needs the core's action list.
    FCore = std::make_unique<TfrmTarnwick>(*this, AManager);
    FActions = new TActionBinder(this, FCore->Actions());
    setWindowTitle(TfrmTarnwick::Caption);
    setAccessibleName(TfrmTarnwick::Caption);
    // Replaces the usual dialog flags to give the window minimise and maximise buttons. Changing
    // flags hides a visible widget, so this belongs before the first show.
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowMinMaxButtonsHint |
                   Qt::WindowCloseButtonHint);
    setWindowIcon(TdmReflector::Instance().ProgramIcon());
    PaintWhite(this);

    PageControlReflectors = new QTabWidget(this);
    PageControlReflectors->setAccessibleName(QStringLiteral("Pages"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(4, 4, 4, 4);
    layout->addWidget(PageControlReflectors);

    // General: service control and the logo.
    QWidget* tabGeneral = WhitePage(PageControlReflectors);
    tabGeneral->setAccessibleName(TfrmTarnwick::PageCaptions[TfrmTarnwick::tabGeneral]);
    auto* general = new QVBoxLayout(tabGeneral);
    auto* serviceBox = new QGroupBox(TfrmTarnwick::ServiceGroupCaption, tabGeneral);
    serviceBox->setAccessibleName(TfrmTarnwick::ServiceGroupCaption);
    serviceBox->setMinimumHeight(66);
    auto* serviceRow = new QHBoxLayout(serviceBox);
    FServiceButton = new QPushButton(serviceBox);
    FServiceButton->setFixedSize(150, 43);
    FServiceButton->setIconSize(QSize(CommonImageSize, CommonImageSize));
    // Push buttons in a QDialog are auto-default, which would let Enter start or stop the service
    // by accident.
    FServiceButton->setAutoDefault(false);
    BindButton(FServiceButton, FActions->Action(TfrmTarnwick::ActionStartStopService));
    serviceRow->addWidget(FServiceButton);
    serviceRow->addStretch(1);
    FBusyLabel = new QLabel(serviceBox);
    FBusyBar = new QProgressBar(serviceBox);
    FBusyBar->setRange(0, 0); // a busy indication: the wait has no known length
    FBusyBar->setMaximumWidth(140);
    FBusyBar->setAccessibleName(QStringLiteral("Busy"));
    FBusyLabel->hide();
    FBusyBar->hide();
    serviceRow->addSpacing(8);
    serviceRow->addWidget(FBusyLabel);
    serviceRow->addWidget(FBusyBar);
    general->addWidget(serviceBox);
    general->addWidget(new TLogoQt(tabGeneral), 1);
    PageControlReflectors->addTab(tabGeneral, TfrmTarnwick::PageCaptions[TfrmTarnwick::tabGeneral]);

    // Reflectors: tool bar and list.
    QWidget* tabReflectors = WhitePage(PageControlReflectors);
    tabReflectors->setAccessibleName(TfrmTarnwick::PageCaptions[TfrmTarnwick::tabReflectors]);
    auto* reflectors = new QVBoxLayout(tabReflectors);
    reflectors->setContentsMargins(0, 0, 0, 0);
    reflectors->setSpacing(0);
    auto* toolBar = new QToolBar(tabReflectors);
    toolBar->setAccessibleName(QStringLiteral("Reflectors tool bar"));
    toolBar->setIconSize(QSize(CommonImageSize, CommonImageSize));
    toolBar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolBar->setMinimumHeight(55);
    toolBar->setStyleSheet(QStringLiteral("QToolButton { min-width: 45px; min-height: 44px; }"));
    FActions->FillToolBar(toolBar, TfrmTarnwick::ReflectorsToolBar);
    reflectors->addWidget(toolBar);
    ListViewReflectors = ReportList(tabReflectors,
                                    {TfrmTarnwick::ReflectorColumns[0], TfrmTarnwick::ReflectorColumns[1],
                                     TfrmTarnwick::ReflectorColumns[2], TfrmTarnwick::ReflectorColumns[3]},
                                    TfrmTarnwick::PageCaptions[TfrmTarnwick::tabReflectors]);
    // Updates the actions as soon as the selection changes instead of at the binder's next timer
    // tick.
    connect(ListViewReflectors, &QTableWidget::itemSelectionChanged, this, [this] { FActions->UpdateAll(); });
    connect(ListViewReflectors, &QTableWidget::cellDoubleClicked, this,
            [this] { CallHandlerQt(this, [this] { FCore->ListViewReflectorsDblClick(); }); });
    reflectors->addWidget(ListViewReflectors, 1);
    PageControlReflectors->addTab(tabReflectors, TfrmTarnwick::PageCaptions[TfrmTarnwick::tabReflectors]);

    // About: the credits.
    ScrollText = new TScrollTextQt(PageControlReflectors);
    PageControlReflectors->addTab(ScrollText, TfrmTarnwick::PageCaptions[TfrmTarnwick::tabAbout]);

    // Status: the running service's reflectors, asked while the tab is shown.
    StatusList = new TStatusListQt(PageControlReflectors,
                                   [] { return TStatusView::OfService(TControlChannel::DefaultPath()); });
    PaintWhite(StatusList);
    StatusList->setAccessibleName(TfrmTarnwick::PageCaptions[TfrmTarnwick::tabStatus]);
    PageControlReflectors->addTab(StatusList, TfrmTarnwick::PageCaptions[TfrmTarnwick::tabStatus]);

    // Connected after the pages are added, because adding the first tab already emits
    // currentChanged and the core has not had FormCreate yet.
    connect(PageControlReflectors, &QTabWidget::currentChanged, this,
            [this] { CallHandlerQt(this, [this] { FCore->PageControlReflectorsChange(); }); });
    resize(TfrmTarnwick::ClientWidth, TfrmTarnwick::ClientHeight);
    // Runs last, when the widgets that the core may fill or read exist.
    CallHandlerQt(this, [this] { FCore->FormCreate(); });
    FActions->UpdateAll();
}

TTarnwickWindowQt::~TTarnwickWindowQt() {
    // Destroying a QThread that is still running ends the program, so the work is allowed to
    // finish first. The wait handles no events, so the follow-up of that work is not called.
    if (FWorker) {
        FWorker->wait();
        delete FWorker;
    }
}

int TTarnwickWindowQt::ActivePage() const {
    // The tab index is used as the page number as it stands, so the order of the addTab calls
    // decides which page the core sees.
    return PageControlReflectors->currentIndex();
}
void TTarnwickWindowQt::SetActivePage(int APage) {
    // Without the blocker, a page change made by the core would come back to it as
    // PageControlReflectorsChange.
    const QSignalBlocker quiet(PageControlReflectors);
    PageControlReflectors->setCurrentIndex(APage);
}
void TTarnwickWindowQt::SetReflectorRows(const std::vector<TReflectorRow>& ARows) {
    std::vector<std::vector<std::string>> rows;
    for (const TReflectorRow& row : ARows)
        rows.emplace_back(row.begin(), row.end());
    SetRows(ListViewReflectors, rows);
}
int TTarnwickWindowQt::SelectedReflectorRow() const {
    return SelectedRow(ListViewReflectors);
}
bool TTarnwickWindowQt::ExecuteReflectorEditor(TReflectorSettings& AReflectorSettings,
                                               const TStringList& AOtherNames) {
    // A new editor for each call, destroyed on return. Edit works on the caller's settings by
    // reference, and its result is passed on unchanged.
    TReflectorEditorQt editor(this);
    return editor.Core().Edit(AReflectorSettings, AOtherNames);
}
bool TTarnwickWindowQt::Confirm(const std::string& AMessage) {
    return ConfirmBox(this, AMessage);
}
void TTarnwickWindowQt::SetCaption(const std::string& ACaption) {
    setWindowTitle(Q(ACaption));
}
int TTarnwickWindowQt::Choose(const std::string& AMessage, const TStringList& AButtons) {
    return ChooseBox(this, AMessage, AButtons);
}
void TTarnwickWindowQt::ShowError(const std::string& AMessage) {
    ShowErrorBox(this, AMessage);
}

// Runs AWork on a new thread while the window shows that it is busy, then runs AThen on the GUI
// thread. AWork must not touch widgets. FWorker holds a single thread, so another call has to wait
// until the finished handler has cleared it.
void TTarnwickWindowQt::RunInBackground(const std::string& ABusyText, std::function<void()> AWork,
                                        std::function<void()> AThen) {
    FBusyLabel->setText(Q(ABusyText));
    FBusyLabel->show();
    FBusyBar->show();
    PageControlReflectors->tabBar()->setEnabled(false);
    QApplication::setOverrideCursor(Qt::WaitCursor);
    FWorker = QThread::create(std::move(AWork));
    // Connected before start so that the signal cannot be missed. With this window as the context
    // object, the handler is queued to the GUI thread.
    connect(FWorker, &QThread::finished, this, [this, then = std::move(AThen)] {
        FWorker->deleteLater();
        // Cleared before the follow-up runs, so that the follow-up may itself call
        // RunInBackground.
        FWorker = nullptr;
        // Each setOverrideCursor needs one matching restore, as Qt keeps these cursors on a stack.
        QApplication::restoreOverrideCursor();
        FBusyLabel->hide();
        FBusyBar->hide();
        PageControlReflectors->tabBar()->setEnabled(true);
        CallHandlerQt(this, then);
    });
    FWorker->start();
}

void TTarnwickWindowQt::ActionChanged(int AAction, const TActionState& AState) {
    // The pointer is null until the binder exists. A change reported before then is not lost,
    // since the binder reads the current state when it creates an action.
    if (FActions)
        FActions->Changed(AAction, AState);
}

bool TTarnwickWindowQt::event(QEvent* AEvent) {
    // Happens each time the window becomes active, and showEvent adds a call of its own, so
    // FormActivate has to cope with being called repeatedly.
    if (AEvent->type() == QEvent::WindowActivate)
        CallHandlerQt(this, [this] { FCore->FormActivate(); });
    return QDialog::event(AEvent);
}

void TTarnwickWindowQt::showEvent(QShowEvent* AEvent) {
    QDialog::showEvent(AEvent);
    // Platforms without a window manager (or offscreen) may never activate the
    // window: the first show counts as the first activation then.
    QTimer::singleShot(0, this, [this] { CallHandlerQt(this, [this] { FCore->FormActivate(); }); });
}

void TTarnwickWindowQt::closeEvent(QCloseEvent* AEvent) {
    // Starts as false, so a handler that ends without an answer leaves the window open.
    bool canClose = false;
    CallHandlerQt(this, [&] { canClose = FCore->CanClose(); });
    if (!canClose) {
        AEvent->ignore();
        return;
    }
    AEvent->accept();
    // Ends a modal exec() with Accepted. The base closeEvent is not called, because it would go
    // through reject(), which does nothing here.
    done(QDialog::Accepted);
}

// QDialog turns Escape into reject(). Left empty, it keeps Escape from closing the window without
// asking CanClose.
void TTarnwickWindowQt::reject() {}
