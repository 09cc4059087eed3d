#pragma once
// The desktop host's Qt window: tool bar, logo, status bar and the 30-second timer.

#include "desktop/frmServerGUIU.h"

#include <QMainWindow>

class QDialog;
class QLabel;
class QTimer;
class TActionBinder;

class TServerGUIQt : public QMainWindow, public IServerGUIWindow {
public:
    explicit TServerGUIQt(QWidget* AOwner = nullptr);
    ~TServerGUIQt() override;
    TfrmServerGUI& Core() { return *FCore; }
    QString StatusText() const;

    // IServerGUIWindow
    void SetStatusText(const std::string& AText) override;
    void ShowError(const std::string& AMessage) override;
    void RunConfigWindow() override;
    void ShowStatusWindow() override;
    // The status window, once opened.
    QDialog* StatusWindow() const { return FStatusWindow; }
    void ActionChanged(int AAction, const TActionState& AState) override;

private:
    std::unique_ptr<TfrmServerGUI> FCore;
    TActionBinder* FActions = nullptr;
    QLabel* FStatus;
    QTimer* Timer;
    QDialog* FStatusWindow = nullptr;
};
