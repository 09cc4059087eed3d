/*
 * Shows the settings of a reflector in a modal Qt dialog whose logic lives in a separate core,
 * TfrmReflectorEditor. A caller creates the dialog and starts an edit through Core(), as
 * TTarnwickWindowQt does with Core().Edit. The core works on the widgets through
 * IReflectorEditorWindow, whose signatures carry strings, flags, indexes and rows but no Qt types.
 * Action states travel the same way, through ActionChanged.
 */
#pragma once
// The reflector editor's Qt window.

#include "config-ui/frmReflectorEditorU.h"

#include <QDialog>

class QButtonGroup;
class QCheckBox;
class QLabel;
class QLineEdit;
class QRadioButton;
class QTableWidget;
class TActionBinder;

class TReflectorEditorQt : public QDialog, public IReflectorEditorWindow {
public:
    explicit TReflectorEditorQt(QWidget* AOwner);
    ~TReflectorEditorQt() override;
    TfrmReflectorEditor& Core() { return FCore; }

    // IReflectorEditorWindow
    void SetEnabledChecked(bool AValue) override;
    bool EnabledChecked() const override;
    void SetNameText(const std::string& AText) override;
    std::string NameText() const override;
    void SetTypeIndex(int AIndex) override;
    int TypeIndex() const override;
    void SetHostText(const std::string& AText) override;
    std::string HostText() const override;
    void SetPortText(const std::string& AText) override;
    std::string PortText() const override;
    void SetSessionsChecked(bool AValue) override;
    bool SessionsChecked() const override;
    void SetIdleTimeText(const std::string& AText) override;
    std::string IdleTimeText() const override;
    void SetAllowedClientsText(const std::string& AText) override;
    std::string AllowedClientsText() const override;
    void SetMaxConnectionsText(const std::string& AText) override;
    std::string MaxConnectionsText() const override;
    void SetSessionControlsEnabled(bool ASessions, bool AIdleTime) override;
    void SetBindingRows(const std::vector<TBindingRow>& ARows) override;
    void AddBindingRow(const TBindingRow& ARow) override;
    void DeleteBindingRow(int AIndex) override;
    int SelectedBindingRow() const override;
    // Both arguments are references that can be written, so the values entered can come back
    // through them; the bool is separate from them.
    bool ExecuteBindingEditor(std::string& AIP, std::int32_t& APort) override;
    TModalResult ShowModal() override;
    void CloseModal(TModalResult AResult) override;
    void ShowError(const std::string& AMessage) override;
    void ActionChanged(int AAction, const TActionState& AState) override;

protected:
    void reject() override; // Escape is not bound: only the close box and Cancel close
    void closeEvent(QCloseEvent* AEvent) override;

private:
    // Held by value, so the core lives as long as the dialog. It is constructed before the widget
    // pointers below it are set, and destroyed before the QDialog base.
    TfrmReflectorEditor FCore;
    TActionBinder* FActions;
    QCheckBox* cbEnabled;
    QLineEdit* editReflectorName;
    QButtonGroup* radiogroupType;
    // Two radio buttons, so the valid subscripts are 0 and 1.
    QRadioButton* FTypeButtons[2];
    QLineEdit* editMappedHost;
    QLineEdit* editMappedPort;
    QCheckBox* cbUDPSessions;
    QLabel* labelIdleTime;
    QLineEdit* editIdleTime;
    QLineEdit* editAllowedClients;
    QLineEdit* editMaxConnections;
    QTableWidget* ListViewBindings;
};
