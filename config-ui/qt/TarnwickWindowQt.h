/*
 * Declares the Qt side of the configuration window, split between widgets here and decisions in
 * TfrmTarnwick. The core calls the window through ITarnwickWindow, and the window forwards user
 * events to the core that Core() exposes. Credits() and ServiceStatus() give access to two of the
 * pages, which the window keeps.
 */
#pragma once
// The configuration window's Qt window: main window of TarnwickConfig, shown
// modally by TarnwickGUI's Config action.

#include "config-ui/frmTarnwickU.h"

#include <QDialog>

class QGroupBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QTabWidget;
class QThread;
class QToolBar;
class QTableWidget;
class TActionBinder;
class TScrollTextQt;
class TStatusListQt;

class TTarnwickWindowQt : public QDialog, public ITarnwickWindow {
public:
    // AManager: the service control manager (null: the system's).
    explicit TTarnwickWindowQt(QWidget* AOwner = nullptr, TServiceControlManager* AManager = nullptr);
    ~TTarnwickWindowQt() override;
    TfrmTarnwick& Core() { return *FCore; }
    TScrollTextQt* Credits() const { return ScrollText; }
    TStatusListQt* ServiceStatus() const { return StatusList; }

    // ITarnwickWindow
    int ActivePage() const override;
    void SetActivePage(int APage) override;
    void SetReflectorRows(const std::vector<TReflectorRow>& ARows) override;
    int SelectedReflectorRow() const override;
    bool ExecuteReflectorEditor(TReflectorSettings& AReflectorSettings,
                                const TStringList& AOtherNames) override;
    bool Confirm(const std::string& AMessage) override;
    int Choose(const std::string& AMessage, const TStringList& AButtons) override;
    void SetCaption(const std::string& ACaption) override;
    void ShowError(const std::string& AMessage) override;
    void RunInBackground(const std::string& ABusyText, std::function<void()> AWork,
                         std::function<void()> AThen) override;
    void ActionChanged(int AAction, const TActionState& AState) override;

protected:
    bool event(QEvent* AEvent) override;
    void showEvent(QShowEvent* AEvent) override;
    void closeEvent(QCloseEvent* AEvent) override;
    void reject() override;

private:
    // Created in the constructor body with this window as its view, and destroyed before the
    // QDialog base and the child widgets that base deletes.
    std::unique_ptr<TfrmTarnwick> FCore;
    // Null while the core is being constructed, which ActionChanged checks for.
    TActionBinder* FActions = nullptr;
    QTabWidget* PageControlReflectors;
    QPushButton* FServiceButton;
    QLabel* FBusyLabel;
    QProgressBar* FBusyBar;
    QTableWidget* ListViewReflectors;
    TScrollTextQt* ScrollText;
    TStatusListQt* StatusList;
    // Set from RunInBackground until its finished handler runs; null means that no background work
    // is under way.
    QThread* FWorker = nullptr;
};
