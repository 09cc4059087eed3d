#pragma once
// The binding editor: the small modal dialog in which the user enters one
// binding of a reflector (a local IPv4 address and a port), with a pop-up menu
// of candidate addresses. Only the port is validated.
//
// TfrmBindingEditor holds all of the dialog's behaviour; a front end (Qt,
// Win32) implements IBindingEditorWindow and forwards the user's gestures to
// the handlers below. Its caller creates the window with its core, calls
// Execute once and destroys both.

#include "config-ui/ActionsU.h"
#include "engine/ToolsU.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>

// The four octet boxes of the IPv4 address entry, as text.
using TIPv4Octets = std::array<std::string, 4>;

// Dotted text into the four boxes, taken without a check: the text is split at
// the dots; a box for which the text has no (or an empty) part shows "0"; parts
// beyond the fourth are dropped.
TIPv4Octets SplitIPv4(const std::string& AText);
// The boxes read back: joined by ".", each without its leading zeros (an empty
// or all-zero box reads "0").
std::string JoinIPv4(const TIPv4Octets& AOctets);

// What one octet box does with a keystroke. The front end computes the box's
// text as it would be after the keystroke (ACandidate) and applies the answer.
struct TOctetEdit {
    bool Accepted = false; // false: ignore the keystroke, the box keeps its text
    std::string Text;      // the box's new text when accepted
    bool MoveNext = false; // the box is full: the cursor moves on to the next box
};
// Decimal digits only, at most three; when the third digit makes a value of
// 256 or more the box is reset to "0"; a full box moves on.
TOctetEdit OctetAfterTyping(const std::string& ACandidate);

// The dialog's window, implemented by a front end. Every member is called by
// TfrmBindingEditor on the user-interface thread.
class IBindingEditorWindow {
public:
    virtual ~IBindingEditorWindow() = default;
    // Execute (before showing) and a menu item click: put dotted text into the address entry (SplitIPv4).
    virtual void SetIPAddress(const std::string& AIP) = 0;
    // Execute after Save: the address entry read back (JoinIPv4 of its boxes).
    virtual std::string IPAddress() const = 0;
    // Execute (before showing): the port box's text.
    virtual void SetPortText(const std::string& AText) = 0;
    // ValidateInput and Execute after Save: the port box's text as typed.
    virtual std::string PortText() const = 0;
    // Execute: shows the dialog modally; returns how it closed (close box: mrCancel).
    virtual TModalResult ShowModal() = 0;
    // Save (valid input) and Cancel: closes the modal dialog with AResult.
    virtual void CloseModal(TModalResult AResult) = 0;
    // Save with invalid input: modal error box (title "Error", error icon, one OK button).
    virtual void ShowError(const std::string& AMessage) = 0;
    // The "..." button: pops the address menu up with its top-left corner at
    // the button's bottom-right corner. The menu is rebuilt through
    // PopupMenuIPAddressPopup each time it is about to open.
    virtual void PopupAddressMenu() = 0;
    // PopupMenuIPAddressPopup: replaces every item of the address menu with
    // these entries, in order; each item's caption and hint are the entry.
    virtual void SetAddressMenuItems(const TStringList& AItems) = 0;
    // Any action's caption, image or enabled state changed (AAction: TfrmBindingEditor::TAction).
    virtual void ActionChanged(int AAction, const TActionState& AState) = 0;
};

class TfrmBindingEditor {
public:
    enum TAction { ActionSave, ActionCancel };

    // Window texts and sizes (client area in pixels).
    static constexpr const char* Caption = "Binding";
    static constexpr int ClientWidth = 293;
    static constexpr int ClientHeight = 99;
    static constexpr const char* IPAddressLabel = "IP Address";
    static constexpr const char* IPAddressButtonCaption = "...";
    static constexpr const char* PortLabel = "Port";
    static constexpr const char* InvalidPortMessage = "Please specify a valid port";

    // AGetLocalIPAddresses appends the machine's addresses and "127.0.0.1"
    // (GetLocalIPAddresses; tests pass their own).
    using TLocalAddresses = std::function<void(TStringList&)>;
    explicit TfrmBindingEditor(IBindingEditorWindow& AWindow,
                               TLocalAddresses AGetLocalIPAddresses = GetLocalIPAddresses);

    // Shows the dialog with AIP and APort; true when the user saved, and then
    // both hold the dialog's values. Otherwise both are unchanged.
    bool Execute(std::string& AIP, std::int32_t& APort);

    TActionList& Actions() { return FActions; }

    // Handlers the front end calls on the user's gestures.
    void ActionSaveExecute();
    void ActionCancelExecute();
    void btnIPAddressClick();
    // The address menu is about to open.
    void PopupMenuIPAddressPopup();
    // A generated menu item was chosen; AHint is its hint text.
    void MenuItemIPAddressClick(const std::string& AHint);

    // The entries of the address menu: "0.0.0.0", the machine's addresses, "127.0.0.1".
    TStringList AddressMenuItems() const;
    bool ValidateInput(std::string& AMessage) const;

private:
    IBindingEditorWindow& FWindow;
    TLocalAddresses FGetLocalIPAddresses;
    TActionList FActions;
};
