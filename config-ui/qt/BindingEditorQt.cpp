/*
 * Shows the dialog that edits one address and port, and the IPv4 entry made of four octet boxes.
 * The dialog holds no rules of its own: FCore reads and writes the widgets through the window
 * interface, and clicks and menu choices go back to FCore. Input to an octet box first reaches
 * eventFilter, which passes the box's state to the core's entry functions and writes their answer
 * back. FOctets and FFresh are indexed alike, so a box's text and its fresh mark have to be
 * updated together. ShowModal blocks in exec() until CloseModal or the close box calls done().
 */
#include "config-ui/qt/BindingEditorQt.h"
#include "config-ui/qt/dmReflectorQt.h"

#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QValidator>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {

// Holds the edits the entry does not make itself (an input method, the box's
// own menu) to the core's rule.
class TOctetValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Intermediate is not used here: the line edit undoes an edit judged Invalid at once, and
    // whatever OctetAccepts lets through counts as finished input.
    State validate(QString& AInput, int&) const override {
        return OctetAccepts(AInput.toStdString()) ? Acceptable : Invalid;
    }
};

// The IPv6 entry takes the characters an address is written with; whether
// the text is an address is the core's to say at Save.
class TIPv6EntryValidator : public QValidator {
public:
    using QValidator::QValidator;
    // Intermediate lets the characters stand without calling the text a complete address. The line
    // edit then reports no acceptable input, but text() still returns what was typed, and that is
    // what IPv6Address reads.
    State validate(QString& AInput, int&) const override {
        return IPv6EntryAccepts(AInput.toStdString()) ? Intermediate : Invalid;
    }
};

} // namespace

// Snapshot of one box in the form the core's typing and paste functions take. ABox must be 0 to 3,
// as it is used as an index unchecked.
TOctetBox TIPv4AddressEdit::BoxState(int ABox) const {
    const QLineEdit* box = FOctets[static_cast<std::size_t>(ABox)];
    TOctetBox state{box->text().toStdString(), box->cursorPosition(), 0,
                    FFresh[static_cast<std::size_t>(ABox)]};
    // The cursor can stand at either end of a selection, so start and length come from the
    // selection itself. With "12" selected from left to right the cursor is at 2, but the start is
    // 0 and the length 2.
    if (box->hasSelectedText()) {
        state.SelStart = box->selectionStart();
        state.SelLength = static_cast<int>(box->selectedText().size());
    }
    return state;
}

TIPv4AddressEdit::TIPv4AddressEdit(QWidget* AParent) : QFrame(AParent) {
    // The frame draws the border and the background while the boxes inside have no frame, so the
    // four look like a single entry field.
    setFrameShape(QFrame::StyledPanel);
    setFrameShadow(QFrame::Sunken);
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    // The entry's own font: Tahoma 11 px where installed, the platform's sans otherwise.
    QFont font(QStringLiteral("Tahoma"));
    font.setPixelSize(11);
    font.setStyleHint(QFont::SansSerif);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(2, 1, 2, 1);
    layout->setSpacing(0);
    for (int i = 0; i < 4; ++i) {
        // The dot goes before boxes 1, 2 and 3, which gives three dots between four boxes.
        if (i > 0) {
            auto* dot = new QLabel(QStringLiteral("."), this);
            dot->setFont(font);
            layout->addWidget(dot);
        }
        auto* octet = new QLineEdit(this);
        octet->setFrame(false);
        octet->setFont(font);
        octet->setAlignment(Qt::AlignCenter);
        octet->setText(QStringLiteral("0"));
        octet->setValidator(new TOctetValidator(octet));
        octet->setAccessibleName(QStringLiteral("IP Address octet %1").arg(i + 1));
        // The filter sees events before the line edit does. Without it typing, pasting and
        // dropping would follow QLineEdit's own behaviour, held only by the validator.
        octet->installEventFilter(this);
        layout->addWidget(octet, 1);
        FOctets[static_cast<std::size_t>(i)] = octet;
    }
    // Focus given to the frame, for instance by the label's shortcut, lands in the first octet.
    setFocusProxy(FOctets[0]);
}

// Writes the texts only. The fresh marks change when a box is entered, typed into or pasted into.
void TIPv4AddressEdit::SetAddress(const std::string& AText) {
    const TIPv4Octets octets = SplitIPv4(AText);
    for (std::size_t i = 0; i < octets.size(); ++i)
        FOctets[i]->setText(Q(octets[i]));
}

// Joins the boxes as they stand, so a box the user has emptied reaches JoinIPv4 as an empty
// string.
std::string TIPv4AddressEdit::Address() const {
    TIPv4Octets octets;
    for (std::size_t i = 0; i < octets.size(); ++i)
        octets[i] = FOctets[i]->text().toStdString();
    return JoinIPv4(octets);
}

// Returns -1 for an object that is not one of the four boxes; eventFilter and Paste test for that
// before they index.
int TIPv4AddressEdit::IndexOf(QObject* ABox) const {
    for (std::size_t i = 0; i < FOctets.size(); ++i)
        if (FOctets[i] == ABox)
            return static_cast<int>(i);
    return -1;
}

// Moves the focus to a box, selects what the core says and records the fresh mark. An index
// outside 0 to 3 is ignored, so moving on from the last box, Enter(4), leaves the focus where it
// is.
void TIPv4AddressEdit::Enter(int ABox) {
    if (ABox < 0 || ABox >= static_cast<int>(FOctets.size()))
        return;
    QLineEdit* box = FOctets[static_cast<std::size_t>(ABox)];
    // setFocus can come back here through eventFilter's FocusIn case. The box has the focus by
    // then, so the inner call skips this step and the recursion ends after one level.
    if (!box->hasFocus())
        box->setFocus(Qt::OtherFocusReason); // the focus-in below selects
    const TOctetBox entered = OctetEntered(box->text().toStdString());
    box->setSelection(entered.SelStart, entered.SelLength);
    FFresh[static_cast<std::size_t>(ABox)] = entered.Fresh;
}

void TIPv4AddressEdit::Paste(int ABox, const QString& AText) {
    if (ABox < 0)
        return;
    TIPv4Octets octets;
    for (std::size_t i = 0; i < octets.size(); ++i)
        octets[i] = FOctets[i]->text().toStdString();
    // The core gets all four octets, not just the target box, because a paste may change several
    // of them and name another box for the caret.
    const TIPv4Paste paste = IPv4AfterPaste(octets, ABox, BoxState(ABox), AText.toStdString());
    if (!paste.Accepted)
        return;
    for (std::size_t i = 0; i < octets.size(); ++i)
        if (paste.Octets[i] != octets[i] || static_cast<int>(i) == ABox) {
            FOctets[i]->setText(Q(paste.Octets[i]));
            FFresh[i] = false;
        }
    // Focus comes before the caret: gaining it runs Enter, which selects text in the box, and
    // setCursorPosition then drops that selection.
    QLineEdit* box = FOctets[static_cast<std::size_t>(paste.Box)];
    if (!box->hasFocus())
        box->setFocus(Qt::OtherFocusReason);
    box->setCursorPosition(paste.Caret);
}

// Returning true keeps the event from the box, false lets the box handle it itself.
bool TIPv4AddressEdit::eventFilter(QObject* AWatched, QEvent* AEvent) {
    const int index = IndexOf(AWatched);
    if (index < 0)
        return QFrame::eventFilter(AWatched, AEvent);
    auto* box = FOctets[static_cast<std::size_t>(index)];
    switch (AEvent->type()) {
    case QEvent::FocusIn:
        // Every way in (Tab, a click, the dialog opening) selects the box.
        box->event(AEvent);
        // This runs after the box's own focus handling, so the core's selection replaces whatever
        // the box selected.
        Enter(index);
        // The box has already had the event through the direct call above; true prevents a second
        // delivery.
        return true;
    case QEvent::MouseButtonPress:
        if (box->hasFocus())
            return false; // a click inside the box the caret is in places the caret
        // The first click only brings the focus, which selects the text. Passing the click on
        // would place the caret and lose that selection.
        box->setFocus(Qt::MouseFocusReason);
        return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(AEvent);
        if (drop->mimeData()->hasText()) {
            Paste(index, drop->mimeData()->text());
            drop->acceptProposedAction();
        }
        // Also reached for a drop without text, so the line edit does not insert anything on its
        // own.
        return true;
    }
    case QEvent::KeyPress: {
        const auto* key = static_cast<QKeyEvent*>(AEvent);
        // Tested before the printable check: the text of Ctrl+V is a control character, which
        // would go to the box's own paste and pass by the core's rule.
        if (key->matches(QKeySequence::Paste)) {
            Paste(index, QGuiApplication::clipboard()->text());
            return true;
        }
        const QString text = key->text();
        if (text.isEmpty() || !text.at(0).isPrint())
            return false; // navigation, deletion, shortcuts: the box's own handling
        const TOctetEdit edit = OctetAfterTyping(BoxState(index), text.toStdString());
        if (edit.Accepted) {
            box->setText(Q(edit.Text));
            // setText puts the cursor at the end, so the caret has to be set after it.
            box->setCursorPosition(edit.Caret);
            FFresh[static_cast<std::size_t>(index)] = edit.Fresh;
        }
        // Tested apart from Accepted, so the core can refuse a character and still move on to the
        // next box.
        if (edit.MoveNext)
            Enter(index + 1);
        // Refused characters are swallowed too; otherwise the line edit would insert them itself.
        return true;
    }
    default:
        return QFrame::eventFilter(AWatched, AEvent);
    }
}

// FCore is built before FActions, which takes its actions. The widget pointers are only set in the
// body, so nothing may call the window interface before the widgets exist.
TBindingEditorQt::TBindingEditorQt(QWidget* AOwner)
    : QDialog(AOwner), FCore(*this), FActions(new TActionBinder(this, FCore.Actions())) {
    setWindowTitle(TfrmBindingEditor::Caption);
    setAccessibleName(TfrmBindingEditor::Caption);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    PaintWhite(this);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(2);
    auto* labelIP = FLabelIP = new QLabel(Q(MnemonicCaption(TfrmBindingEditor::IPAddressLabel)), this);
    editIP = new TIPv4AddressEdit(this);
    editIP->setAccessibleName(TfrmBindingEditor::IPAddressLabel);
    editIP->setFixedWidth(153);
    editIPv6 = new QLineEdit(this);
    editIPv6->setAccessibleName(TfrmBindingEditor::IPv6EntryName);
    editIPv6->setMaxLength(IPv6EntryMaxLength);
    editIPv6->setValidator(new TIPv6EntryValidator(editIPv6));
    // Both entries share one grid cell. The first page added, the IPv4 entry, shows until
    // SetIPv6Chosen picks the other.
    FAddressEntries = new QStackedWidget(this);
    FAddressEntries->addWidget(editIP);
    FAddressEntries->addWidget(editIPv6);
    FAddressEntries->setFixedWidth(153);
    labelIP->setBuddy(editIP);
    cbIPv6 = new QCheckBox(TfrmBindingEditor::IPv6CheckCaption, this);
    cbIPv6->setAccessibleName(TfrmBindingEditor::IPv6CheckCaption);
    // clicked fires for the user only, not for setChecked, so SetIPv6Chosen can tick the box
    // without calling the core again.
    connect(cbIPv6, &QCheckBox::clicked, this,
            [this](bool AChecked) { CallHandlerQt(this, [&] { FCore.cbIPv6Click(AChecked); }); });
    btnIPAddress = new QPushButton(TfrmBindingEditor::IPAddressButtonCaption, this);
    btnIPAddress->setAccessibleName(TfrmBindingEditor::IPAddressButtonCaption);
    btnIPAddress->setAccessibleDescription(QStringLiteral("Choose an address"));
    btnIPAddress->setFixedWidth(32);
    // Push buttons in a dialog are auto-default, so Enter in an entry could otherwise press this
    // one.
    btnIPAddress->setAutoDefault(false);
    auto* labelPort = new QLabel(Q(MnemonicCaption(TfrmBindingEditor::PortLabel)), this);
    editPort = new QLineEdit(this);
    editPort->setAccessibleName(TfrmBindingEditor::PortLabel);
    labelPort->setBuddy(editPort);
    grid->addWidget(labelIP, 0, 0);
    grid->addWidget(labelPort, 0, 2);
    grid->addWidget(FAddressEntries, 1, 0);
    grid->addWidget(btnIPAddress, 1, 1);
    grid->addWidget(editPort, 1, 2);
    grid->setColumnStretch(2, 1);
    // Both entries take the port entry's height, so the row stays put when the page changes.
    editIP->setFixedHeight(editPort->sizeHint().height());
    FAddressEntries->setFixedHeight(editPort->sizeHint().height());
    btnIPAddress->setFixedHeight(28);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(cbIPv6);
    buttons->addStretch(1);
    for (const int action : {TfrmBindingEditor::ActionSave, TfrmBindingEditor::ActionCancel}) {
        auto* button = new QPushButton(this);
        button->setAutoDefault(false);
        button->setMinimumSize(75, 35);
        BindButton(button, FActions->Action(action));
        buttons->addWidget(button);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(8, 6, 8, 8);
    layout->addLayout(grid);
    layout->addStretch(1);
    layout->addLayout(buttons);

    PopupMenuIPAddress = new QMenu(this);
    PopupMenuIPAddress->setAccessibleName(QStringLiteral("IP Address menu"));
    // The core is called just before the menu appears, when it can still replace the items through
    // SetAddressMenuItems.
    connect(PopupMenuIPAddress, &QMenu::aboutToShow, this,
            [this] { CallHandlerQt(this, [this] { FCore.PopupMenuIPAddressPopup(); }); });
    connect(btnIPAddress, &QPushButton::clicked, this,
            [this] { CallHandlerQt(this, [this] { FCore.btnIPAddressClick(); }); });
    // Tab skips the hidden page: with IPv4 showing it goes from the last octet straight to the
    // address button.
    setTabOrder(editIP->Octet(3), editIPv6);
    setTabOrder(editIPv6, btnIPAddress);
    setTabOrder(btnIPAddress, editPort);

    const QSize wanted(TfrmBindingEditor::ClientWidth, TfrmBindingEditor::ClientHeight);
    // Must follow the layouts, since the hint is computed from them. The larger value wins in each
    // direction, so bigger fonts enlarge the window instead of cutting off its contents.
    setFixedSize(wanted.expandedTo(minimumSizeHint()));
}

TBindingEditorQt::~TBindingEditorQt() = default;

void TBindingEditorQt::SetIPAddress(const std::string& AIP) {
    editIP->SetAddress(AIP);
}
std::string TBindingEditorQt::IPAddress() const {
    return editIP->Address();
}
void TBindingEditorQt::SetIPv6Address(const std::string& AIP) {
    editIPv6->setText(Q(AIP));
}
std::string TBindingEditorQt::IPv6Address() const {
    return editIPv6->text().toStdString();
}
// Tick, visible page and label buddy change together. Neither text is cleared, so switching back
// shows the earlier address again.
void TBindingEditorQt::SetIPv6Chosen(bool AIPv6) {
    cbIPv6->setChecked(AIPv6);
    FAddressEntries->setCurrentWidget(AIPv6 ? static_cast<QWidget*>(editIPv6) : editIP);
    // The label's shortcut leads to the entry that counts.
    FLabelIP->setBuddy(AIPv6 ? static_cast<QWidget*>(editIPv6) : editIP);
}
bool TBindingEditorQt::IPv6Chosen() const {
    return cbIPv6->isChecked();
}
void TBindingEditorQt::SetPortText(const std::string& AText) {
    editPort->setText(Q(AText));
}
// The port entry has no validator; this returns whatever was typed, even nothing.
std::string TBindingEditorQt::PortText() const {
    return editPort->text().toStdString();
}
TModalResult TBindingEditorQt::ShowModal() {
    return exec() == QDialog::Accepted ? mrOk : mrCancel;
}
// Results other than mrOk end as Rejected, so ShowModal returns either mrOk or mrCancel.
void TBindingEditorQt::CloseModal(TModalResult AResult) {
    done(AResult == mrOk ? QDialog::Accepted : QDialog::Rejected);
}
void TBindingEditorQt::ShowError(const std::string& AMessage) {
    ShowErrorBox(this, AMessage);
}
// Opens at the button's lower right corner. popup() returns at once; the choice arrives later
// through the action's triggered signal.
void TBindingEditorQt::PopupAddressMenu() {
    PopupMenuIPAddress->popup(
        btnIPAddress->mapToGlobal(QPoint(btnIPAddress->width(), btnIPAddress->height())));
}
void TBindingEditorQt::SetAddressMenuItems(const TStringList& AItems) {
    // Clearing deletes the actions the menu owns, and their connections go with them.
    PopupMenuIPAddress->clear();
    for (const std::string& item : AItems) {
        QAction* action = PopupMenuIPAddress->addAction(Q(item));
        // An action's text treats & as a shortcut mark, while the status tip keeps the item
        // unchanged.
        action->setStatusTip(Q(item)); // the hint the click handler reads
        connect(action, &QAction::triggered, this, [this, action] {
            CallHandlerQt(this, [&] { FCore.MenuItemIPAddressClick(action->statusTip().toStdString()); });
        });
    }
}
void TBindingEditorQt::ActionChanged(int AAction, const TActionState& AState) {
    FActions->Changed(AAction, AState);
}
void TBindingEditorQt::reject() {}
// QDialog's own closeEvent closes through reject(), which does nothing here. The close box
// therefore calls done() itself; without it ShowModal would not return.
void TBindingEditorQt::closeEvent(QCloseEvent* AEvent) {
    AEvent->accept();
    done(QDialog::Rejected);
}
