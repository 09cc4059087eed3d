#include "config-ui/qt/BindingEditorQt.h"
#include "config-ui/qt/dmReflectorQt.h"

#include <QCloseEvent>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

TIPv4AddressEdit::TIPv4AddressEdit(QWidget* AParent) : QFrame(AParent) {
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
        octet->setAccessibleName(QStringLiteral("IP Address octet %1").arg(i + 1));
        octet->installEventFilter(this);
        layout->addWidget(octet, 1);
        FOctets[static_cast<std::size_t>(i)] = octet;
    }
    setFocusProxy(FOctets[0]);
}

void TIPv4AddressEdit::SetAddress(const std::string& AText) {
    const TIPv4Octets octets = SplitIPv4(AText);
    for (std::size_t i = 0; i < octets.size(); ++i)
        FOctets[i]->setText(Q(octets[i]));
}

std::string TIPv4AddressEdit::Address() const {
    TIPv4Octets octets;
    for (std::size_t i = 0; i < octets.size(); ++i)
        octets[i] = FOctets[i]->text().toStdString();
    return JoinIPv4(octets);
}

bool TIPv4AddressEdit::eventFilter(QObject* AWatched, QEvent* AEvent) {
    if (AEvent->type() != QEvent::KeyPress)
        return QFrame::eventFilter(AWatched, AEvent);
    auto* box = static_cast<QLineEdit*>(AWatched);
    const auto* key = static_cast<QKeyEvent*>(AEvent);
    const QString text = key->text();
    std::size_t index = 0;
    while (index < FOctets.size() && FOctets[index] != box)
        ++index;
    // A dot moves on, as in every IPv4 entry.
    if (text == QStringLiteral(".")) {
        if (index + 1 < FOctets.size()) {
            FOctets[index + 1]->setFocus();
            FOctets[index + 1]->selectAll();
        }
        return true;
    }
    if (text.isEmpty() || !text.at(0).isPrint())
        return false; // navigation, deletion, shortcuts: the box's own handling
    QString candidate = box->text();
    int cursor = box->cursorPosition();
    if (box->hasSelectedText()) {
        cursor = box->selectionStart();
        candidate.remove(cursor, box->selectedText().size());
    }
    candidate.insert(cursor, text);
    const TOctetEdit edit = OctetAfterTyping(candidate.toStdString());
    if (edit.Accepted) {
        box->setText(Q(edit.Text));
        box->setCursorPosition(edit.Text == candidate.toStdString() ? cursor + static_cast<int>(text.size())
                                                                    : static_cast<int>(edit.Text.size()));
        if (edit.MoveNext && index + 1 < FOctets.size()) {
            FOctets[index + 1]->setFocus();
            FOctets[index + 1]->selectAll();
        }
    }
    return true;
}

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
    auto* labelIP = new QLabel(TfrmBindingEditor::IPAddressLabel, this);
    editIP = new TIPv4AddressEdit(this);
    editIP->setAccessibleName(TfrmBindingEditor::IPAddressLabel);
    editIP->setFixedWidth(153);
    labelIP->setBuddy(editIP);
    btnIPAddress = new QPushButton(TfrmBindingEditor::IPAddressButtonCaption, this);
    btnIPAddress->setAccessibleName(TfrmBindingEditor::IPAddressButtonCaption);
    btnIPAddress->setAccessibleDescription(QStringLiteral("Choose an address"));
    btnIPAddress->setFixedWidth(32);
    btnIPAddress->setAutoDefault(false);
    auto* labelPort = new QLabel(TfrmBindingEditor::PortLabel, this);
    editPort = new QLineEdit(this);
    editPort->setAccessibleName(TfrmBindingEditor::PortLabel);
    labelPort->setBuddy(editPort);
    grid->addWidget(labelIP, 0, 0);
    grid->addWidget(labelPort, 0, 2);
    grid->addWidget(editIP, 1, 0);
    grid->addWidget(btnIPAddress, 1, 1);
    grid->addWidget(editPort, 1, 2);
    grid->setColumnStretch(2, 1);
    editIP->setFixedHeight(editPort->sizeHint().height());
    btnIPAddress->setFixedHeight(editPort->sizeHint().height());

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (const int action : {TfrmBindingEditor::ActionSave, TfrmBindingEditor::ActionCancel}) {
        auto* button = new QPushButton(this);
        button->setAutoDefault(false);
        button->setMinimumSize(75, 30);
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
    connect(PopupMenuIPAddress, &QMenu::aboutToShow, this,
            [this] { CallHandlerQt(this, [this] { FCore.PopupMenuIPAddressPopup(); }); });
    connect(btnIPAddress, &QPushButton::clicked, this,
            [this] { CallHandlerQt(this, [this] { FCore.btnIPAddressClick(); }); });
    setTabOrder(editIP->Octet(3), btnIPAddress);
    setTabOrder(btnIPAddress, editPort);

    const QSize wanted(TfrmBindingEditor::ClientWidth, TfrmBindingEditor::ClientHeight);
    setFixedSize(wanted.expandedTo(sizeHint()));
}

TBindingEditorQt::~TBindingEditorQt() = default;

void TBindingEditorQt::SetIPAddress(const std::string& AIP) {
    editIP->SetAddress(AIP);
}
std::string TBindingEditorQt::IPAddress() const {
    return editIP->Address();
}
void TBindingEditorQt::SetPortText(const std::string& AText) {
    editPort->setText(Q(AText));
}
std::string TBindingEditorQt::PortText() const {
    return editPort->text().toStdString();
}
TModalResult TBindingEditorQt::ShowModal() {
    return exec() == QDialog::Accepted ? mrOk : mrCancel;
}
void TBindingEditorQt::CloseModal(TModalResult AResult) {
    done(AResult == mrOk ? QDialog::Accepted : QDialog::Rejected);
}
void TBindingEditorQt::ShowError(const std::string& AMessage) {
    ShowErrorBox(this, AMessage);
}
void TBindingEditorQt::PopupAddressMenu() {
    PopupMenuIPAddress->popup(
        btnIPAddress->mapToGlobal(QPoint(btnIPAddress->width(), btnIPAddress->height())));
}
void TBindingEditorQt::SetAddressMenuItems(const TStringList& AItems) {
    PopupMenuIPAddress->clear();
    for (const std::string& item : AItems) {
        QAction* action = PopupMenuIPAddress->addAction(Q(item));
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
void TBindingEditorQt::closeEvent(QCloseEvent* AEvent) {
    AEvent->accept();
    done(QDialog::Rejected);
}
