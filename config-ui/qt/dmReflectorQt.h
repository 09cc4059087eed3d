#pragma once
// The Qt front ends' shared pieces: the data module with the shared image
// list, the logo and the program icon; message boxes; and the binding of a
// core's actions to QActions. Only presentation lives here: every rule is in
// the cores (config-ui/, desktop/).

#include "config-ui/ActionsU.h"

#include <QIcon>
#include <QObject>
#include <QPixmap>
#include <QString>
#include <QWidget>
#include <functional>
#include <map>
#include <string>
#include <vector>

class QAction;
class QWidget;
class QTimer;
class QAbstractButton;
class QToolBar;

inline QString Q(const std::string& AText) {
    return QString::fromStdString(AText);
}

// dmReflector: created once per program before the first window is shown.
class TdmReflector {
public:
    static TdmReflector& Instance();
    // ImageListCommon: the image at AIndex (TCommonImage), with its 2x picture.
    QIcon Image(int AIndex) const;
    // The product logo, at least ASize pixels wide (for scaling down crisply).
    QPixmap Logo() const;
    QIcon ProgramIcon() const;

private:
    TdmReflector();
    std::vector<QIcon> FImages;
};

// Message boxes of the windows, parented to AParent and named for screen readers.
// The white background of the program's pages, dialogs and logo.
void PaintWhite(QWidget* AWidget);

void ShowErrorBox(QWidget* AParent, const std::string& AMessage);
bool ConfirmBox(QWidget* AParent, const std::string& AMessage);
int ChooseBox(QWidget* AParent, const std::string& AMessage, const std::vector<std::string>& AButtons);

// The application-wide error handler: shows a failure escaping AHandler in an
// error box titled with the application's name, and goes on.
void CallHandlerQt(QWidget* AParent, const std::function<void()>& AHandler);

// Binds a core's actions to QActions: captions, images, enabled states and
// accessible names follow the core; triggering runs the core's Trigger (so its
// update handler runs first). A timer refreshes the actions four times a second.
class TActionBinder : public QObject {
public:
    TActionBinder(QWidget* AOwner, TActionList& AActions);
    // The QAction standing for the core's action AAction (made on first use).
    QAction* Action(int AAction);
    // Called from the window's ActionChanged.
    void Changed(int AAction, const TActionState& AState);
    void UpdateAll();
    // Fills AToolBar with the actions of ALayout (ids and ToolBarSeparator, as
    // the core publishes them). The buttons are in the Tab order, named for
    // screen readers, and each action answers Alt and its caption's mnemonic.
    void FillToolBar(QToolBar* AToolBar, const std::vector<int>& ALayout);
    // Stops the refresh timer (while a modal loop of the core runs elsewhere, it keeps going).
    QTimer* Timer() const { return FTimer; }

private:
    QWidget* FOwner;
    TActionList& FActions;
    std::map<int, QAction*> FMap;
    std::vector<int> FToolBarActions;
    QTimer* FTimer;
};

class QTableWidget;
// A list view in report style: grid lines, read-only, whole-row selection,
// the columns AColumns sized to their content (the last one fills the rest).
QTableWidget* ReportList(QWidget* AParent, const QStringList& AColumns, const QString& AAccessibleName);
// Replaces every row of AList with ARows (repainting suspended meanwhile).
void SetRows(QTableWidget* AList, const std::vector<std::vector<std::string>>& ARows);
// The selected row, -1 when none.
int SelectedRow(const QTableWidget* AList);

// A push button showing a QAction (caption with its Alt mnemonic, image,
// enabled), named for screen readers with the caption.
void BindButton(QAbstractButton* AButton, QAction* AAction);

// imgLogo / Image1: the product logo, centred and scaled to fit, keeping its proportions.
class TLogoQt : public QWidget {
public:
    explicit TLogoQt(QWidget* AParent = nullptr);

protected:
    void paintEvent(QPaintEvent* AEvent) override;
};
