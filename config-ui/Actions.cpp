/*
 * Keeps a window's commands in a list searched by id and passes later state edits through Change,
 * which stores and announces a state only when it differs. Update handlers edit a copy, so a
 * refresh that alters nothing stays silent. Trigger refreshes an action before testing whether it
 * may run. The free functions derive Alt keys from captions and turn escaped exceptions into
 * messages.
 */
#include "config-ui/ActionsU.h"

#include <exception>
#include <stdexcept>

void TActionList::Add(int AAction, const std::string& ACaption, int AImageIndex, TExecute AExecute,
                      TUpdate AUpdate) {
    TAction action;
    action.Id = AAction;
    action.State.Caption = ACaption;
    action.State.ImageIndex = AImageIndex;
    action.Execute = std::move(AExecute);
    action.Update = std::move(AUpdate);
    // Ids must be unique, as Find stops at the first match. Growing the vector can move the
    // records, so an update handler must not add actions while Update holds a reference.
    FActions.push_back(std::move(action));
}

TActionList::TAction& TActionList::Find(int AAction) {
    for (TAction& action : FActions)
        if (action.Id == AAction)
            return action;
    throw std::logic_error("unknown action " + std::to_string(AAction));
}

const TActionList::TAction& TActionList::Find(int AAction) const {
    return const_cast<TActionList*>(this)->Find(AAction);
}

const TActionState& TActionList::State(int AAction) const {
    return Find(AAction).State;
}

void TActionList::Change(TAction& AAction, const TActionState& ANew) {
    if (ANew == AAction.State)
        return;
    // Stored before the callback, so a listener that calls State already sees the new values.
    AAction.State = ANew;
    if (FOnChange)
        FOnChange(AAction.Id, AAction.State);
}

void TActionList::Update(int AAction) {
    TAction& action = Find(AAction);
    if (!action.Update)
        return;
    TActionState state = action.State;
    action.Update(state);
    Change(action, state);
}

void TActionList::UpdateAll() {
    if (FOnUpdatePass)
        FOnUpdatePass(true);
    try {
        for (const TAction& action : FActions)
            Update(action.Id);
    } catch (...) {
        // The end is reported on failure too, keeping begin and end paired; the remaining actions
        // are not updated.
        if (FOnUpdatePass)
            FOnUpdatePass(false);
        throw;
    }
    if (FOnUpdatePass)
        FOnUpdatePass(false);
}

bool TActionList::Trigger(int AAction) {
    Update(AAction);
    TAction& action = Find(AAction);
    if (!action.State.Enabled || !action.Execute)
        return false;
    // A copy: the handler may run a modal loop in which the list is updated.
    const TExecute execute = action.Execute;
    execute();
    return true;
}

void TActionList::SetEnabled(int AAction, bool AEnabled) {
    TAction& action = Find(AAction);
    // The change lasts only until the action's own update handler, which starts from this state,
    // sets Enabled otherwise.
    TActionState state = action.State;
    state.Enabled = AEnabled;
    Change(action, state);
}

void TActionList::SetMnemonic(int AAction, char AKey) {
    TAction& action = Find(AAction);
    TActionState state = action.State;
    state.Mnemonic = AKey;
    Change(action, state);
}

char MnemonicOf(const TActionState& AState) {
    return AState.Mnemonic ? AState.Mnemonic : MnemonicOf(AState.Caption);
}

void CallHandler(const std::function<void()>& AHandler,
                 const std::function<void(const std::string&)>& AShowError) {
    try {
        AHandler();
    } catch (const std::exception& error) {
        AShowError(error.what());
    } catch (...) {
        AShowError("Unknown error");
    }
}

// Only ASCII counts: in UTF-8, "Öffnen" gives 'F', because both bytes of the first letter are
// skipped.
char MnemonicOf(const std::string& ACaption) {
    for (const char c : ACaption) {
        if (c >= 'a' && c <= 'z')
            return static_cast<char>(c - 'a' + 'A');
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return c;
    }
    return 0;
}

std::string MnemonicCaption(const std::string& ACaption) {
    std::string marked;
    // Starts true when nothing can be marked. "Save & Exit" becomes "&Save && Exit".
    bool done = MnemonicOf(ACaption) == 0;
    for (const char c : ACaption) {
        if (c == '&')
            marked += '&';
        else if (!done && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            marked += '&';
            done = true;
        }
        marked += c;
    }
    return marked;
}
