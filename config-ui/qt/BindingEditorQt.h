#pragma once
// The binding editor's Qt window, and the four-octet IPv4 address entry it uses.

#include "config-ui/frmBindingEditorU.h"

#include <QDialog>
#include <QFrame>
#include <array>

class QCheckBox;
class QLabel;
class QLineEdit;
class QStackedWidget;
class QMenu;
class QPushButton;
class TActionBinder;

// editIP: four octet boxes that follow the entry rules of the binding editor's
// core for entering a box, typing, pasting and dropping (OctetEntered,
// OctetAfterTyping, IPv4AfterPaste); a validator holds every other edit to
// OctetAccepts.
class TIPv4AddressEdit : public QFrame {
public:
    explicit TIPv4AddressEdit(QWidget* AParent = nullptr);
    void SetAddress(const std::string& AText);
    std::string Address() const;
    QLineEdit* Octet(int AIndex) const { return FOctets[static_cast<std::size_t>(AIndex)]; }
    // Pasted or dropped text into box ABox.
    void Paste(int ABox, const QString& AText);

protected:
    bool eventFilter(QObject* AWatched, QEvent* AEvent) override;

private:
    int IndexOf(QObject* ABox) const;
    void Enter(int ABox);
    TOctetBox BoxState(int ABox) const;
    std::array<QLineEdit*, 4> FOctets{};
    std::array<bool, 4> FFresh{}; // TOctetBox::Fresh of each box
};

class TBindingEditorQt : public QDialog, public IBindingEditorWindow {
public:
    explicit TBindingEditorQt(QWidget* AOwner);
    QLineEdit* IPv6Edit() const { return editIPv6; }
    QCheckBox* IPv6Check() const { return cbIPv6; }
    ~TBindingEditorQt() override;
    TfrmBindingEditor& Core() { return FCore; }

    // IBindingEditorWindow
    void SetIPAddress(const std::string& AIP) override;
    std::string IPAddress() const override;
    void SetIPv6Address(const std::string& AIP) override;
    std::string IPv6Address() const override;
    void SetIPv6Chosen(bool AIPv6) override;
    bool IPv6Chosen() const override;
    void SetPortText(const std::string& AText) override;
    std::string PortText() const override;
    TModalResult ShowModal() override;
    void CloseModal(TModalResult AResult) override;
    void ShowError(const std::string& AMessage) override;
    void PopupAddressMenu() override;
    void SetAddressMenuItems(const TStringList& AItems) override;
    void ActionChanged(int AAction, const TActionState& AState) override;

protected:
    void reject() override; // Escape is not bound: only the close box and Cancel close
    void closeEvent(QCloseEvent* AEvent) override;

private:
    TfrmBindingEditor FCore;
    TActionBinder* FActions;
    TIPv4AddressEdit* editIP;
    QLineEdit* editIPv6;       // the IPv6 entry, in editIP's place while cbIPv6 is ticked
    QStackedWidget* FAddressEntries;
    QCheckBox* cbIPv6;
    QLabel* FLabelIP;
    QPushButton* btnIPAddress;
    QLineEdit* editPort;
    QMenu* PopupMenuIPAddress;
};
