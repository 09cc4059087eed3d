#pragma once
// The binding editor: the small modal dialog in which the user enters one
// binding of a reflector (a local IPv4 or IPv6 address and a port), with a
// pop-up menu of candidate addresses. Save refuses an address that is not an
// IP address (IsBindingAddress) and a port that is not positive.
//
// The address has two entries: the IPv4 octet entry, and a text entry for an
// IPv6 address beside it. Which one counts is the user's choice (the "IPv6"
// check box) or follows the address the dialog opens with or the menu picks.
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

// One octet box as the user sees it: its text and its selection (the caret
// when SelLength is 0), in characters; Fresh while nothing was typed into it
// since the caret entered it, or since the typing rule reset it to "0".
struct TOctetBox {
    std::string Text;
    int SelStart = 0;
    int SelLength = 0;
    bool Fresh = false;
};
// A box the caret enters (Tab, a click from elsewhere, a dot, the move on from
// a full box, the dialog opening) has its whole text selected and is fresh.
TOctetBox OctetEntered(const std::string& AText);

// What one octet box does with a keystroke.
struct TOctetEdit {
    bool Accepted = false; // false: the box keeps its text and caret
    std::string Text;      // the box's new text when accepted
    int Caret = 0;         // the caret's new place when accepted
    bool MoveNext = false; // the caret enters the next box (OctetEntered)
    bool Fresh = false;    // the box is fresh afterwards (it was reset to "0")
};
// AKey is the typed character. The first digit typed into a fresh box that
// shows "0" takes the place of that "0", wherever the caret stands (a click
// into the box leaves the caret after it). A digit replaces the selection:
// decimal digits only, at most three; when the third digit makes a value of
// 256 or more the box is reset to "0"; a full box moves on. A dot moves on
// when a digit stands before the caret, so a dot typed right after the move on
// from a full box does not skip the next one. Anything else is refused.
TOctetEdit OctetAfterTyping(const TOctetBox& ABox, const std::string& AKey);

// What the entry does with pasted or dropped text.
struct TIPv4Paste {
    bool Accepted = false; // false: nothing changes
    TIPv4Octets Octets;    // all four boxes when accepted
    int Box = 0;           // the box that holds the caret afterwards
    int Caret = 0;
};
// Blanks around the text are dropped. A whole address (IsIPv4Address)
// replaces all four boxes; digits alone go into ABox in place of its selection
// (of its "0" when fresh, as typing does) when the box then holds at most
// three digits of a value up to 255. Anything else, including a value the
// typing rule would reset to 0, is refused.
TIPv4Paste IPv4AfterPaste(const TIPv4Octets& AOctets, int ABox, const TOctetBox& ABoxState,
                          const std::string& AText);

// What a box may hold after an edit the entry does not make itself (an input
// method, a paste from the box's own menu): nothing, or one to three digits of
// a value up to 255.
bool OctetAccepts(const std::string& AText);

// Four decimal octets of one to three digits, each 0 to 255, joined by dots.
bool IsIPv4Address(const std::string& AText);
// An IPv6 address in the system's text form, optionally in square brackets,
// optionally with "%" and a scope (an interface's name or number):
// platform::ParseIPAddress, the rule the settings file is read with.
bool IsIPv6Address(const std::string& AText);
// The addresses a binding may listen on: IsIPv4Address or IsIPv6Address.
bool IsBindingAddress(const std::string& AText);
// The address of an IPv6 entry as the dialog hands it back: without the
// blanks around it.
std::string IPv6EntryText(const std::string& AText);
// What the IPv6 entry may hold while the user types: at most
// IPv6EntryMaxLength characters of those an address with brackets and a
// scope is written with (hexadecimal digits, ":", ".", "[", "]", "%", the
// letters, digits, "_" and "-" of an interface's name) and blanks. Whether it
// is an address is decided at Save.
inline constexpr int IPv6EntryMaxLength = 64;
bool IPv6EntryAccepts(const std::string& AText);

// The dialog's window, implemented by a front end. Every member is called by
// TfrmBindingEditor on the user-interface thread.
class IBindingEditorWindow {
public:
    virtual ~IBindingEditorWindow() = default;
    // Execute (before showing) and a menu item click: put dotted text into the address entry (SplitIPv4).
    virtual void SetIPAddress(const std::string& AIP) = 0;
    // ValidateInput and Execute after Save: the address entry read back (JoinIPv4 of its boxes).
    virtual std::string IPAddress() const = 0;
    // Execute, a menu item click: the IPv6 entry's text.
    virtual void SetIPv6Address(const std::string& AIP) = 0;
    // ValidateInput and Execute after Save: the IPv6 entry's text as typed.
    virtual std::string IPv6Address() const = 0;
    // Which entry counts: the IPv6 one (true) or the IPv4 octets. The window
    // ticks the "IPv6" check box to match and shows that entry in the address
    // entry's place, the other one hidden.
    virtual void SetIPv6Chosen(bool AIPv6) = 0;
    virtual bool IPv6Chosen() const = 0;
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
    static constexpr const char* IPv6CheckCaption = "IPv6";
    static constexpr const char* IPv6EntryName = "IPv6 Address";
    static constexpr const char* PortLabel = "Port";
    static constexpr const char* InvalidPortMessage = "Please specify a valid port";
    static constexpr const char* InvalidAddressMessage = "Please specify a valid IP address";

    // AGetLocalIPAddresses appends the machine's addresses and "127.0.0.1"
    // (GetLocalIPAddresses), AGetLocalIPv6Addresses its IPv6 addresses
    // (GetLocalIPv6Addresses); tests pass their own.
    using TLocalAddresses = std::function<void(TStringList&)>;
    explicit TfrmBindingEditor(IBindingEditorWindow& AWindow,
                               TLocalAddresses AGetLocalIPAddresses = GetLocalIPAddresses,
                               TLocalAddresses AGetLocalIPv6Addresses = GetLocalIPv6Addresses);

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
    // A generated menu item was chosen; AHint is its hint text. An IPv6
    // address goes to the IPv6 entry and chooses it; any other to the octets.
    void MenuItemIPAddressClick(const std::string& AHint);
    // The user ticked or cleared the "IPv6" check box.
    void cbIPv6Click(bool AChecked);

    // The entries of the address menu: "0.0.0.0", the machine's addresses,
    // "127.0.0.1"; then, when the machine has IPv6 addresses, "::" and those.
    TStringList AddressMenuItems() const;
    // The address Save hands back: the chosen entry's.
    std::string ChosenAddress() const;
    // Both checks, in this order; the message of the last failing one wins:
    // the address (IsBindingAddress), then the port (positive).
    bool ValidateInput(std::string& AMessage) const;

private:
    IBindingEditorWindow& FWindow;
    TLocalAddresses FGetLocalIPAddresses;
    TLocalAddresses FGetLocalIPv6Addresses;
    TActionList FActions;
};
