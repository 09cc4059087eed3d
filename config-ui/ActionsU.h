#pragma once
// What every window core shares: its commands as actions, modal results, and
// the application-wide handling of errors that escape a handler. Toolkit-free:
// the Qt and Win32 front ends show these states and forward the user's
// gestures; neither holds a rule of its own.

#include <functional>
#include <string>
#include <vector>

// How a modal dialog closed. Only Save gives mrOk; Cancel and the close box mrCancel.
enum TModalResult { mrNone, mrOk, mrCancel };

// What a front end shows for one action: caption, image (index into the shared
// image list, -1 for none) and whether it can be triggered.
struct TActionState {
    std::string Caption;
    int ImageIndex = -1;
    bool Enabled = true;
    // The key of its Alt shortcut when not the caption's first letter or
    // digit (two commands of one tool bar starting alike); 0: that one.
    char Mnemonic = 0;
    bool operator==(const TActionState&) const = default;
};

// A window's commands, each with an execute handler and an optional update
// handler. Update handlers run when the front end refreshes the actions (on a
// short timer) and right before an action is triggered; a disabled action does
// nothing. Actions are named by small integers (each core's own enumeration).
class TActionList {
public:
    using TExecute = std::function<void()>;
    using TUpdate = std::function<void(TActionState&)>;
    // Told, with the action's id, whenever an action's state changed.
    using TOnChange = std::function<void(int AAction, const TActionState& AState)>;

    void Add(int AAction, const std::string& ACaption, int AImageIndex, TExecute AExecute,
             TUpdate AUpdate = nullptr);
    void SetOnChange(TOnChange AOnChange) { FOnChange = std::move(AOnChange); }
    // Told when UpdateAll begins (true) and when it ends (false), so that a
    // core can ask a slow source once for the whole pass.
    using TOnUpdatePass = std::function<void(bool ABegins)>;
    void SetOnUpdatePass(TOnUpdatePass AOnUpdatePass) { FOnUpdatePass = std::move(AOnUpdatePass); }

    const TActionState& State(int AAction) const;
    // Runs the action's update handler (when it has one).
    void Update(int AAction);
    void UpdateAll();
    // Update, then the execute handler when the action is enabled. True when it ran.
    bool Trigger(int AAction);
    // Forces an action's state (used by cores for a state that holds for every action, such as busy).
    void SetEnabled(int AAction, bool AEnabled);
    // Gives an action the key of its Alt shortcut (see TActionState::Mnemonic).
    void SetMnemonic(int AAction, char AKey);

private:
    struct TAction {
        int Id = 0;
        TActionState State;
        TExecute Execute;
        TUpdate Update;
    };
    TAction& Find(int AAction);
    const TAction& Find(int AAction) const;
    void Change(TAction& AAction, const TActionState& ANew);

    std::vector<TAction> FActions;
    TOnChange FOnChange;
    TOnUpdatePass FOnUpdatePass;
};

// A tool bar's layout as a core publishes it: action ids left to right, with
// ToolBarSeparator between groups.
inline constexpr int ToolBarSeparator = -1;

// The key of an action's or a control's Alt shortcut where the platform has
// them: the first letter or digit of its caption, in upper case; 0 when none.
char MnemonicOf(const std::string& ACaption);
// The caption marked for the platform's mnemonics: "&" before that letter,
// every "&" of the caption doubled.
std::string MnemonicCaption(const std::string& ACaption);
// An action's Alt shortcut key: its own, else its caption's.
char MnemonicOf(const TActionState& AState);

// The platform's default error handler: a failure escaping a handler is shown
// (AShowError gets its message) and the program goes on. Front ends wrap every
// call into a core from a user gesture, a timer or window creation in this.
void CallHandler(const std::function<void()>& AHandler,
                 const std::function<void(const std::string&)>& AShowError);
