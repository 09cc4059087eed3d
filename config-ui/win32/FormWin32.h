#pragma once
// The Win32 front end's own small frame: one top-level window of ours
// (TFormWin32) with its controls, modal runs in the way of the platform's
// forms (owner disabled, a message loop of its own until a modal result is
// set), action binding to push buttons and tool bar buttons, DPI scaling,
// the application-wide error handler and the message boxes. It holds no rule
// of the windows it serves: those live in the cores.

#include "config-ui/ActionsU.h"
#include "engine/ToolsU.h"

#include <windows.h>
#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

namespace win32ui {

std::wstring Wide(const std::string& AText);
std::string Narrow(const std::wstring& AText);
std::string ControlText(HWND AControl);
void SetControlText(HWND AControl, const std::string& AText);

// The title of the default error handler's box (the application title).
void SetApplicationTitle(const std::string& ATitle);
const std::string& ApplicationTitle();
// The platform's default error handler: AHandler runs; an error escaping it is
// shown in a message box titled with the application title, and the program goes on.
void CallHandlerWin32(HWND AOwner, const std::function<void()>& AHandler);

// The message boxes of every window, in the application's message font.
// Error: title "Error", error icon, one OK button.
void ShowErrorBox(HWND AOwner, const std::string& AMessage);
// Confirmation: title "Confirm", buttons Yes and No; true on Yes.
bool ConfirmBox(HWND AOwner, const std::string& AMessage);
// Confirmation with two or three buttons of one's own captions; the index of
// the chosen button, -1 when the box was closed otherwise.
int ChooseBox(HWND AOwner, const std::string& AMessage, const TStringList& AButtons);

// Runs one message of the thread's queue through the window it belongs to
// (dialog keys for our forms). False when the queue delivered WM_QUIT, which
// is posted again for the outer loop.
bool ProcessMessage();

// First id of the commands bound to actions: WM_COMMAND with id
// ActionCommandBase + action triggers that action.
inline constexpr int ActionCommandBase = 1000;

class TFormWin32 {
public:
    TFormWin32() = default;
    virtual ~TFormWin32();
    TFormWin32(const TFormWin32&) = delete;
    TFormWin32& operator=(const TFormWin32&) = delete;

    // The id of the timer that refreshes the actions a few times a second.
    static constexpr UINT_PTR UpdateTimerId = 0x7A01;

    HWND Handle() const { return FHandle; }
    // Shows the window modally over its owner and returns how it closed.
    TModalResult ShowModalForm();
    // Ends a modal run with AResult (the window is hidden, not destroyed).
    void EndModal(TModalResult AResult);
    bool InModal() const { return FInModal; }
    // Pixels at this window's DPI for a length given at 96 DPI.
    int Scale(int ALength) const { return MulDiv(ALength, static_cast<int>(FDpi), 96); }

protected:
    // Creates the window (hidden) with a client area of AClientWidth x
    // AClientHeight at 96 DPI, centred over AOwner (the screen when none).
    void CreateForm(const std::string& ACaption, DWORD AStyle, int AClientWidth, int AClientHeight, HWND AOwner);
    // A child control with the form's font; AId is its control id. ABounds
    // (left, top, width, height at 96 DPI): where it is created, for controls
    // that lay out their parts only then.
    HWND AddControl(const wchar_t* AClass, const std::string& AText, DWORD AStyle, int AId, DWORD AExStyle = 0,
                    RECT ABounds = {0, 0, 10, 10});
    // A group box that paints its inside white and lies below the controls it frames.
    HWND AddGroupBox(const std::string& ACaption, int AId);
    // Moves a control; coordinates at 96 DPI.
    void Place(HWND AControl, int AX, int AY, int AWidth, int AHeight) const;
    int ClientWidth96() const;
    int ClientHeight96() const;
    HFONT Font() const { return FFont; }

    // Binds AActions: bound controls show each action's state; their commands trigger it.
    void SetActions(TActionList* AActions) { FActions = AActions; }
    void BindButton(HWND AButton, int AAction);
    // A tool bar of buttons for these actions (-1: a separator). AShowText:
    // image and caption below it; otherwise image only with the caption as tool tip.
    HWND AddToolBar(const std::vector<int>& AActions, bool AShowText, int AId);
    // Shows AState on every control bound to AAction.
    void ShowAction(int AAction, const TActionState& AState);
    // Runs an action as the user's gesture does, through the error handler.
    void TriggerAction(int AAction);
    // Alt and AKey: triggers the visible tool bar action whose caption's
    // mnemonic is AKey. True when one ran.
    bool TriggerMnemonic(wchar_t AKey);
    // Updates every action, through the error handler.
    void UpdateActions();

    virtual LRESULT WndProc(UINT AMessage, WPARAM AWParam, LPARAM ALParam);
    virtual void Layout() {}
    // Focus to the control that last had it, or the first of the Tab order.
    void RestoreFocus();
    virtual void Command(int AId, int ACode, HWND AControl);
    virtual LRESULT Notify(NMHDR& AHeader);
    // The close box of a window shown without ShowModalForm; true lets it close.
    virtual bool CloseQuery() { return true; }
    virtual void Closed() {}
    // A timer of the window's own (SetTimer with AId) fired.
    virtual void Timer(UINT_PTR AId) { (void)AId; }

    HWND FHandle = nullptr;
    HWND FOwner = nullptr;
    UINT FDpi = 96;

private:
    static LRESULT CALLBACK StaticWndProc(HWND AWindow, UINT AMessage, WPARAM AWParam, LPARAM ALParam);
    void DpiChanged(UINT ADpi, const RECT& ASuggested);

    struct TBinding {
        int Action;
        HWND Control;
        bool ToolButton;
    };
    std::vector<TBinding> FBindings;
    TActionList* FActions = nullptr;
    HFONT FFont = nullptr;
    HWND FLastFocus = nullptr;
    TModalResult FModalResult = mrNone;
    bool FInModal = false;
};

// A list view in report style with grid lines and whole-row selection, read-only.
HWND AddReportList(HWND AParent, HFONT AFont, int AId, const std::vector<std::string>& AColumns);
// Replaces every row (repainting suspended meanwhile); the selection is lost.
void SetListRows(HWND AList, const std::vector<std::vector<std::string>>& ARows);
void AddListRow(HWND AList, const std::vector<std::string>& ARow);
int SelectedListRow(HWND AList);
// Shares the width among the columns, as columns sized automatically do.
void SizeListColumns(HWND AList);

} // namespace win32ui
