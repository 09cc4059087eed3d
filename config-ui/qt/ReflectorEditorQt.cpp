/*
 * Shows the dialog that edits one reflector: its name, type, target host and port, limits and list
 * of bindings. The window only holds the widgets; FCore loads and reads them through the interface
 * methods and is called back when the type or the sessions box changes. FActions ties the core's
 * actions to the toolbar and buttons, and is refreshed when the selected binding changes. Adding
 * or editing a binding opens a nested TBindingEditorQt. ShowModal blocks until CloseModal or the
 * close box calls done().
 */
#include "config-ui/qt/ReflectorEditorQt.h"
#include "config-ui/qt/BindingEditorQt.h"
#include "config-ui/qt/dmReflectorQt.h"
#include "config-ui/dmReflectorU.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QToolBar>
#include <QTableWidget>
#include <QVBoxLayout>

namespace {

// Stacks a label over an entry and makes the entry the label's buddy, so the label's shortcut
// leads to it. ALabelMade hands the label back to a caller that has to change it later; null means
// it is not wanted. AParent owns both widgets.
QLineEdit* LabelledEdit(QWidget* AParent, QVBoxLayout* ALayout, const char* ALabel, QLabel** ALabelMade = nullptr) {
    auto* label = new QLabel(Q(MnemonicCaption(ALabel)), AParent);
    if (ALabelMade)
        *ALabelMade = label;
    auto* edit = new QLineEdit(AParent);
    edit->setAccessibleName(ALabel);
    label->setBuddy(edit);
    ALayout->addWidget(label);
    ALayout->addWidget(edit);
    ALayout->addSpacing(4);
    return edit;
}

} // namespace

// FCore receives the window before its widgets exist; their pointers are filled in by the body
// below, so the interface methods can be used only after that.
TReflectorEditorQt::TReflectorEditorQt(QWidget* AOwner)
    : QDialog(AOwner), FCore(*this), FActions(new TActionBinder(this, FCore.Actions())) {
    setWindowTitle(TfrmReflectorEditor::Caption);
    setAccessibleName(TfrmReflectorEditor::Caption);
    setWindowFlags(Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint |
                   Qt::WindowCloseButtonHint);
    PaintWhite(this);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(2);
    cbEnabled = new QCheckBox(Q(MnemonicCaption(TfrmReflectorEditor::EnabledCaption)), this);
    cbEnabled->setAccessibleName(TfrmReflectorEditor::EnabledCaption);
    layout->addWidget(cbEnabled);
    layout->addSpacing(4);
    editReflectorName = LabelledEdit(this, layout, TfrmReflectorEditor::NameLabel);

    auto* typeBox = new QGroupBox(TfrmReflectorEditor::TypeCaption, this);
    typeBox->setAccessibleName(TfrmReflectorEditor::TypeCaption);
    auto* typeLayout = new QHBoxLayout(typeBox);
    radiogroupType = new QButtonGroup(this);
    for (int i = 0; i < 2; ++i) {
        FTypeButtons[i] = new QRadioButton(Q(MnemonicCaption(TfrmReflectorEditor::TypeItems[i])), typeBox);
        FTypeButtons[i]->setAccessibleName(TfrmReflectorEditor::TypeItems[i]);
        // The button's id is its index, 0 or 1, which lets TypeIndex return the group's checked id
        // directly.
        radiogroupType->addButton(FTypeButtons[i], i);
        typeLayout->addWidget(FTypeButtons[i], 1);
    }
    layout->addWidget(typeBox);
    layout->addSpacing(4);
    editMappedHost = LabelledEdit(this, layout, TfrmReflectorEditor::HostLabel);
    editMappedPort = LabelledEdit(this, layout, TfrmReflectorEditor::PortLabel);
    cbUDPSessions = new QCheckBox(Q(MnemonicCaption(TfrmReflectorEditor::SessionsCaption)), this);
    cbUDPSessions->setAccessibleName(TfrmReflectorEditor::SessionsCaption);
    layout->addWidget(cbUDPSessions);
    layout->addSpacing(4);
    // The label is kept as well, so that SetSessionControlsEnabled can grey it together with its
    // entry.
    editIdleTime = LabelledEdit(this, layout, TfrmReflectorEditor::IdleTimeLabel, &labelIdleTime);
    editAllowedClients = LabelledEdit(this, layout, TfrmReflectorEditor::AllowedClientsLabel);
    editMaxConnections = LabelledEdit(this, layout, TfrmReflectorEditor::MaxConnectionsLabel);
    // toggled also fires when the core sets the box through SetSessionsChecked, so loading a
    // reflector updates the dependent controls just as a click does.
    connect(cbUDPSessions, &QCheckBox::toggled, this, [this] { FCore.SessionControlsUpdate(); });
    // A change of type signals twice, once for the button released and once for the one chosen.
    // Going from 0 to 1 gives (0, false) and (1, true); only the second calls the core.
    connect(radiogroupType, &QButtonGroup::idToggled, this, [this](int, bool AChecked) {
        if (AChecked)
            FCore.SessionControlsUpdate();
    });

    auto* bindingsBar = new QToolBar(this);
    bindingsBar->setAccessibleName(QStringLiteral("Bindings"));
    bindingsBar->setIconSize(QSize(CommonImageSize, CommonImageSize));
    bindingsBar->setToolButtonStyle(Qt::ToolButtonIconOnly);
    FActions->FillToolBar(bindingsBar, TfrmReflectorEditor::BindingsToolBar);
    layout->addWidget(bindingsBar);

    ListViewBindings =
        ReportList(this, {TfrmReflectorEditor::BindingColumns[0], TfrmReflectorEditor::BindingColumns[1]},
                   QStringLiteral("Bindings"));
    ListViewBindings->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    // Whether an action is available can depend on the selected row, so the actions are refreshed
    // whenever the selection changes.
    connect(ListViewBindings, &QTableWidget::itemSelectionChanged, this, [this] { FActions->UpdateAll(); });
    // The list is the only item with a stretch factor, so it takes the spare height.
    layout->addWidget(ListViewBindings, 1);
    layout->addSpacing(8);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (const int action : {TfrmReflectorEditor::ActionSave, TfrmReflectorEditor::ActionCancel}) {
        auto* button = new QPushButton(this);
        // Keeps Enter in one of the entries from pressing a button through Qt's auto-default
        // handling.
        button->setAutoDefault(false);
        button->setMinimumSize(80, 31);
        BindButton(button, FActions->Action(action));
        buttons->addWidget(button);
    }
    layout->addLayout(buttons);

    const QSize wanted(TfrmReflectorEditor::ClientWidth, TfrmReflectorEditor::ClientHeight);
    // Must come after the layout is filled, since the size hint depends on it. The core's client
    // size is a minimum that grows where the contents need more.
    setFixedSize(wanted.expandedTo(minimumSizeHint()));
}

TReflectorEditorQt::~TReflectorEditorQt() = default;

void TReflectorEditorQt::SetEnabledChecked(bool AValue) {
    cbEnabled->setChecked(AValue);
}
bool TReflectorEditorQt::EnabledChecked() const {
    return cbEnabled->isChecked();
}
void TReflectorEditorQt::SetNameText(const std::string& AText) {
    editReflectorName->setText(Q(AText));
}
std::string TReflectorEditorQt::NameText() const {
    return editReflectorName->text().toStdString();
}
// An index other than 0 or 1 is ignored and the present choice stays. Checking one button releases
// the other, as the group is exclusive.
void TReflectorEditorQt::SetTypeIndex(int AIndex) {
    if (AIndex >= 0 && AIndex < 2)
        FTypeButtons[AIndex]->setChecked(true);
}
// Returns -1 while neither button is checked, which is the state after construction until
// SetTypeIndex or the user picks one.
int TReflectorEditorQt::TypeIndex() const {
    return radiogroupType->checkedId();
}
void TReflectorEditorQt::SetHostText(const std::string& AText) {
    editMappedHost->setText(Q(AText));
}
std::string TReflectorEditorQt::HostText() const {
    return editMappedHost->text().toStdString();
}
void TReflectorEditorQt::SetPortText(const std::string& AText) {
    editMappedPort->setText(Q(AText));
}
std::string TReflectorEditorQt::PortText() const {
    return editMappedPort->text().toStdString();
}
void TReflectorEditorQt::SetAllowedClientsText(const std::string& AText) {
    editAllowedClients->setText(Q(AText));
}
std::string TReflectorEditorQt::AllowedClientsText() const {
    return editAllowedClients->text().toStdString();
}
void TReflectorEditorQt::SetMaxConnectionsText(const std::string& AText) {
    editMaxConnections->setText(Q(AText));
}
// Like the other entries here it has no validator, so the text comes back as typed, possibly empty
// or not a number.
std::string TReflectorEditorQt::MaxConnectionsText() const {
    return editMaxConnections->text().toStdString();
}
void TReflectorEditorQt::SetSessionsChecked(bool AValue) {
    cbUDPSessions->setChecked(AValue);
}
bool TReflectorEditorQt::SessionsChecked() const {
    return cbUDPSessions->isChecked();
}
void TReflectorEditorQt::SetIdleTimeText(const std::string& AText) {
    editIdleTime->setText(Q(AText));
}
std::string TReflectorEditorQt::IdleTimeText() const {
    return editIdleTime->text().toStdString();
}
// The two flags are separate, so the idle time can be off while the sessions box is usable.
// Disabling leaves tick and text as they are, and the getters still return them.
void TReflectorEditorQt::SetSessionControlsEnabled(bool ASessions, bool AIdleTime) {
    cbUDPSessions->setEnabled(ASessions);
    editIdleTime->setEnabled(AIdleTime);
    labelIdleTime->setEnabled(AIdleTime);
}
// The cells are in the order of the columns, address then port; AddBindingRow must keep the same
// order.
void TReflectorEditorQt::SetBindingRows(const std::vector<TBindingRow>& ARows) {
    std::vector<std::vector<std::string>> rows;
    for (const TBindingRow& row : ARows)
        rows.push_back({row.IP, row.Port});
    SetRows(ListViewBindings, rows);
}
void TReflectorEditorQt::AddBindingRow(const TBindingRow& ARow) {
    const int row = ListViewBindings->rowCount();
    // The row has to exist before its cells are set, since setItem ignores a row outside the
    // table. With three rows the new one gets index 3. The table takes ownership of the items.
    ListViewBindings->insertRow(row);
    ListViewBindings->setItem(row, 0, new QTableWidgetItem(Q(ARow.IP)));
    ListViewBindings->setItem(row, 1, new QTableWidgetItem(Q(ARow.Port)));
}
// Rows below the deleted one move up: after deleting row 1 of three, the former row 2 is row 1, so
// indexes held elsewhere must shift too.
void TReflectorEditorQt::DeleteBindingRow(int AIndex) {
    ListViewBindings->removeRow(AIndex);
    // Qt may move the selection to a neighbouring row on removal; clearing it keeps the next
    // action from hitting a binding the user did not pick.
    ListViewBindings->clearSelection();
}
int TReflectorEditorQt::SelectedBindingRow() const {
    return SelectedRow(ListViewBindings);
}
// A new editor is made for each call, so no text stays from the one before. It lives on the stack
// and is destroyed before its parent, which therefore does not delete it again.
bool TReflectorEditorQt::ExecuteBindingEditor(std::string& AIP, std::int32_t& APort) {
    TBindingEditorQt editor(this);
    return editor.Core().Execute(AIP, APort);
}
TModalResult TReflectorEditorQt::ShowModal() {
    return exec() == QDialog::Accepted ? mrOk : mrCancel;
}
// Anything but mrOk counts as Rejected, which ShowModal turns into mrCancel.
void TReflectorEditorQt::CloseModal(TModalResult AResult) {
    done(AResult == mrOk ? QDialog::Accepted : QDialog::Rejected);
}
void TReflectorEditorQt::ShowError(const std::string& AMessage) {
    ShowErrorBox(this, AMessage);
}
void TReflectorEditorQt::ActionChanged(int AAction, const TActionState& AState) {
    FActions->Changed(AAction, AState);
}
// Escape reaches a QDialog as reject(); the empty body keeps it from closing the window and losing
// the edits.
void TReflectorEditorQt::reject() {}
// The inherited handler would go through the empty reject() and leave the dialog open, so done()
// is called directly.
void TReflectorEditorQt::closeEvent(QCloseEvent* AEvent) {
    AEvent->accept();
    done(QDialog::Rejected);
}
