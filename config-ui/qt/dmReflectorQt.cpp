/*
 * Supplies the parts that the Qt windows share: images, message boxes, action binding, the logo
 * and report lists. TActionBinder mirrors the entries of a TActionList as QActions: a trigger goes
 * to the list by number, and a changed state comes back through Changed to the text, icon and
 * shortcut. Buttons and tool bars follow the QAction, not the list. Handlers run through
 * CallHandlerQt, which supplies the box for their error messages.
 */
#include "config-ui/qt/dmReflectorQt.h"
#include "config-ui/dmReflectorU.h"

#include <QPalette>
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QHeaderView>
#include <QPainter>
#include <QTableWidget>
#include <QPushButton>
#include <QTimer>
#include <QToolBar>

#include <algorithm>

TdmReflector& TdmReflector::Instance() {
    // Built on the first call and kept until the program ends, so the images are set up once.
    static TdmReflector module;
    return module;
}

TdmReflector::TdmReflector() {
    // The order of the names is the image numbering: the n-th name, counted from 0, is what
    // Image(n) returns and what an action's ImageIndex refers to.
    for (const std::string_view name : CommonImageNames) {
        QIcon icon;
        const QString base = QStringLiteral(":/images/") + QString::fromLatin1(name.data(), name.size());
        icon.addFile(base + QStringLiteral(".png"), QSize(CommonImageSize, CommonImageSize));
        // The same picture at twice the size, which lets QIcon serve high-density screens without
        // enlarging the small one.
        icon.addFile(base + QStringLiteral("@2x.png"), QSize(2 * CommonImageSize, 2 * CommonImageSize));
        FImages.push_back(icon);
    }
}

QIcon TdmReflector::Image(int AIndex) const {
    // An index out of range, such as -1, gives an empty icon, so an action without an image needs
    // no special case.
    if (AIndex < 0 || AIndex >= static_cast<int>(FImages.size()))
        return QIcon();
    return FImages[static_cast<std::size_t>(AIndex)];
}

QPixmap TdmReflector::Logo() const {
    return QPixmap(QStringLiteral(":/images/logo.png"));
}

QIcon TdmReflector::ProgramIcon() const {
    QIcon icon;
    for (const int size : {16, 24, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/images/icon-%1.png").arg(size), QSize(size, size));
    return icon;
}

void PaintWhite(QWidget* AWidget) {
    // A child widget normally lets its parent's background show through; without this flag the
    // white palette entry would not be painted.
    AWidget->setAutoFillBackground(true);
    QPalette white = AWidget->palette();
    white.setColor(QPalette::Window, Qt::white);
    AWidget->setPalette(white);
}

void ShowErrorBox(QWidget* AParent, const std::string& AMessage) {
    QMessageBox box(QMessageBox::Critical, QStringLiteral("Error"), Q(AMessage), QMessageBox::Ok, AParent);
    box.setAccessibleName(QStringLiteral("Error"));
    box.exec();
}

bool ConfirmBox(QWidget* AParent, const std::string& AMessage) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), Q(AMessage),
                    QMessageBox::Yes | QMessageBox::No, AParent);
    box.setAccessibleName(QStringLiteral("Confirm"));
    // No default button: neither Enter nor Escape answers for the user.
    box.setEscapeButton(QMessageBox::No);
    // True only for Yes. Escape or closing the box counts as No, the escape button set above.
    return box.exec() == QMessageBox::Yes;
}

// Returns the position in AButtons of the button clicked: with three captions, the second gives 1.
// The result is -1 if the click matches none of them.
int ChooseBox(QWidget* AParent, const std::string& AMessage, const std::vector<std::string>& AButtons) {
    QMessageBox box(QMessageBox::Question, QStringLiteral("Confirm"), Q(AMessage), QMessageBox::NoButton,
                    AParent);
    box.setAccessibleName(QStringLiteral("Confirm"));
    std::vector<QPushButton*> buttons;
    for (const std::string& caption : AButtons) {
        QPushButton* button = box.addButton(Q(caption), QMessageBox::ActionRole);
        button->setAccessibleName(Q(caption));
        buttons.push_back(button);
    }
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            return static_cast<int>(i);
    return -1;
}

void CallHandlerQt(QWidget* AParent, const std::function<void()>& AHandler) {
    // The handler and a way to show a message go to CallHandler together, which keeps the shared
    // error handling free of Qt.
    CallHandler(AHandler, [AParent](const std::string& AMessage) {
        QMessageBox box(QMessageBox::Critical, QApplication::applicationDisplayName(), Q(AMessage),
                        QMessageBox::Ok, AParent);
        box.exec();
    });
}

TActionBinder::TActionBinder(QWidget* AOwner, TActionList& AActions)
    : QObject(AOwner), FOwner(AOwner), FActions(AActions), FTimer(new QTimer(this)) {
    // Four times a second the action list is asked to update itself, so that states depending on
    // outside conditions follow without an explicit call.
    FTimer->setInterval(250);
    connect(FTimer, &QTimer::timeout, this, [this] { UpdateAll(); });
    FTimer->start();
}

QAction* TActionBinder::Action(int AAction) {
    // Created on first request and then reused, so a button and a tool bar asking for the same
    // number share one QAction.
    auto found = FMap.find(AAction);
    if (found != FMap.end())
        return found->second;
    auto* action = new QAction(FOwner);
    // Entered in the map before Changed is called, because Changed ignores numbers it does not
    // find there.
    FMap[AAction] = action;
    Changed(AAction, FActions.State(AAction));
    connect(action, &QAction::triggered, FOwner,
            [this, AAction] { CallHandlerQt(FOwner, [&] { FActions.Trigger(AAction); }); });
    return action;
}

void TActionBinder::Changed(int AAction, const TActionState& AState) {
    auto found = FMap.find(AAction);
    // Nothing displays this action yet. Action() reads the current state when it creates one.
    if (found == FMap.end())
        return;
    QAction* action = found->second;
    action->setText(Q(AState.Caption));
    action->setToolTip(Q(AState.Caption));
    action->setIcon(TdmReflector::Instance().Image(AState.ImageIndex));
    action->setEnabled(AState.Enabled);
    // Shortcuts are for actions on a tool bar. A push button gets its Alt key from the mnemonic in
    // its caption, set in BindButton.
    if (std::find(FToolBarActions.begin(), FToolBarActions.end(), AAction) != FToolBarActions.end()) {
        // The character serves directly as a Qt key code, and Qt's letter keys have the codes of
        // the capitals: 'A' is 0x41, so it gives Alt+A. Zero clears the shortcut.
        const char key = MnemonicOf(AState);
        action->setShortcut(key ? QKeySequence(QKeyCombination(Qt::AltModifier, static_cast<Qt::Key>(key)))
                                : QKeySequence());
        action->setShortcutContext(Qt::WindowShortcut);
    }
}

void TActionBinder::FillToolBar(QToolBar* AToolBar, const std::vector<int>& ALayout) {
    for (const int id : ALayout) {
        if (id == ToolBarSeparator) {
            AToolBar->addSeparator();
            continue;
        }
        // Recorded before Changed runs, which looks here to decide on the shortcut.
        FToolBarActions.push_back(id);
        QAction* action = Action(id);
        // Action() returns an existing QAction untouched, so one created earlier for a button gets
        // its shortcut from this call.
        Changed(id, FActions.State(id));
        AToolBar->addAction(action);
        // Tool bars keep their buttons out of the Tab order; a keyboard user
        // could then not reach these commands.
        QWidget* button = AToolBar->widgetForAction(action);
        button->setFocusPolicy(Qt::TabFocus);
        auto name = [button, action] { button->setAccessibleName(action->text()); };
        name();
        // Keeps the spoken name in step when the caption changes. The button is the context
        // object, so the connection ends with it.
        connect(action, &QAction::changed, button, name);
    }
}

void TActionBinder::UpdateAll() {
    CallHandlerQt(FOwner, [this] { FActions.UpdateAll(); });
}

// Keeps a button equal to its action: sync copies the state now and after each change, and a click
// triggers the action. The button's caption goes through MnemonicCaption, while its accessible
// name stays the action's own text.
void BindButton(QAbstractButton* AButton, QAction* AAction) {
    auto sync = [AButton, AAction] {
        AButton->setText(Q(MnemonicCaption(AAction->text().toStdString())));
        AButton->setIcon(AAction->icon());
        AButton->setEnabled(AAction->isEnabled());
        AButton->setAccessibleName(AAction->text());
    };
    sync();
    QObject::connect(AAction, &QAction::changed, AButton, sync);
    QObject::connect(AButton, &QAbstractButton::clicked, AAction, &QAction::trigger);
}

TLogoQt::TLogoQt(QWidget* AParent) : QWidget(AParent) {
    setAccessibleName(QStringLiteral("Tarnwick logo"));
    setMinimumSize(64, 64);
}

// Fits the logo into the widget less 16 pixels each way and centres it. In a 216 by 116 widget a
// square logo is shown at 100 by 100, placed at (58, 8); at a device ratio of 2 it is scaled to
// 200 by 200 device pixels.
void TLogoQt::paintEvent(QPaintEvent*) {
    const QPixmap logo = TdmReflector::Instance().Logo();
    if (logo.isNull())
        return;
    const qreal ratio = devicePixelRatioF();
    const QSize room = size() - QSize(16, 16);
    QSize shown = logo.size();
    shown.scale(room, Qt::KeepAspectRatio);
    // Scaled once, at the screen's resolution, so the picture stays crisp.
    QPixmap scaled = logo.scaled(shown * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // Tells the painter that the pixmap holds device pixels; without it the picture would be drawn
    // larger by the ratio.
    scaled.setDevicePixelRatio(ratio);
    QPainter painter(this);
    painter.drawPixmap((width() - shown.width()) / 2, (height() - shown.height()) / 2, scaled);
}

QTableWidget* ReportList(QWidget* AParent, const QStringList& AColumns, const QString& AAccessibleName) {
    auto* list = new QTableWidget(0, static_cast<int>(AColumns.size()), AParent);
    list->setAccessibleName(AAccessibleName);
    list->setHorizontalHeaderLabels(AColumns);
    list->setShowGrid(true);
    list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list->setSelectionBehavior(QAbstractItemView::SelectRows);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Tab leaves the list for the next control instead of walking its cells.
    list->setTabKeyNavigation(false);
    list->setWordWrap(false);
    list->verticalHeader()->hide();
    // Without row headers the corner button has no room, but it stays a control.
    list->setCornerButtonEnabled(false);
    for (QAbstractButton* corner : list->findChildren<QAbstractButton*>())
        corner->setAccessibleName(QStringLiteral("Corner"));
    // The vertical header sets the row height even while hidden. A font height of 16 gives rows of
    // 24.
    list->verticalHeader()->setDefaultSectionSize(list->fontMetrics().height() + 8);
    list->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    // The last column takes the width left over by the others, which fit their contents.
    list->horizontalHeader()->setStretchLastSection(true);
    list->horizontalHeader()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    list->horizontalHeader()->setHighlightSections(false);
    return list;
}

// Replaces the whole content. Painting is off meanwhile, so the half-filled table is not seen. The
// table owns the new items, and clearContents deletes the old ones.
void SetRows(QTableWidget* AList, const std::vector<std::vector<std::string>>& ARows) {
    AList->setUpdatesEnabled(false);
    AList->clearContents();
    AList->setRowCount(static_cast<int>(ARows.size()));
    for (int row = 0; row < static_cast<int>(ARows.size()); ++row) {
        const auto& cells = ARows[static_cast<std::size_t>(row)];
        for (int column = 0; column < static_cast<int>(cells.size()); ++column)
            AList->setItem(row, column, new QTableWidgetItem(Q(cells[static_cast<std::size_t>(column)])));
    }
    // The same row number may now mean something else, so no selection is kept; a caller that
    // wants one sets it again, as TStatusListQt::Refresh does.
    AList->clearSelection();
    AList->setUpdatesEnabled(true);
}

int SelectedRow(const QTableWidget* AList) {
    // Reads the selection, not the current cell, which can remain after clearSelection. Without a
    // selected row the result is -1.
    const auto rows = AList->selectionModel()->selectedRows();
    return rows.isEmpty() ? -1 : rows.first().row();
}
