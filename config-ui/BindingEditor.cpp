/*
 * Holds the toolkit-free rules for entering one binding: helpers that split, join and check
 * addresses, functions that work out what a keystroke or paste does to an octet box, and the core
 * of the dialog. The box functions keep no state; they take the box by reference and return the
 * edit for the front end to apply. The dialog core leaves the address and port in the window:
 * Execute fills it and blocks in ShowModal, Save validates and closes it, and Execute then copies
 * the values out.
 */
#include "config-ui/dmReflectorU.h"
#include "config-ui/frmBindingEditorU.h"
#include "engine/ReflectorsU.h"
#include "platform/Sockets.h"

#include <algorithm>
#include <string_view>
#include <utility>

TIPv4Octets SplitIPv4(const std::string& AText) {
    TIPv4Octets octets{"0", "0", "0", "0"};
    std::size_t index = 0;
    std::string part;
    // Stores the part just ended and steps to the next box. The index advances for an empty part
    // too, so 10..5 gives 10, 0, 5, 0.
    auto finish = [&] {
        if (index < octets.size() && !part.empty())
            octets[index] = part;
        ++index;
        part.clear();
    };
    for (const char c : AText) {
        if (c == '.')
            finish();
        else
            part.push_back(c);
    }
    finish();
    return octets;
}

std::string JoinIPv4(const TIPv4Octets& AOctets) {
    std::string text;
    for (const std::string& octet : AOctets) {
        // Each octet adds at least one character, so empty text means this is the first one and no
        // dot is due.
        if (!text.empty())
            text += '.';
        std::size_t first = 0;
        // Stops one short of the end so that a digit is left: 007 becomes 7 and 000 becomes 0.
        while (first + 1 < octet.size() && octet[first] == '0')
            ++first;
        text.append(octet.empty() ? std::string_view("0") : std::string_view(octet).substr(first));
    }
    return text;
}

namespace {

bool IsDigits(std::string_view AText) {
    return AText.find_first_not_of("0123456789") == std::string_view::npos;
}

// At most three digits of a value up to 255.
bool IsOctet(std::string_view AText) {
    // The length and digit tests come first because std::stoi throws on text without a number or
    // out of range.
    return !AText.empty() && AText.size() <= 3 && IsDigits(AText) && std::stoi(std::string(AText)) <= 255;
}

// The box's selection, kept inside its text.
std::pair<std::size_t, std::size_t> Selection(const TOctetBox& ABox) {
    // std::string::replace throws when the start lies past the end, so the start is clamped first,
    // and then the length to what is left.
    const std::size_t start =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(ABox.SelStart, 0)), ABox.Text.size());
    const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(std::max(ABox.SelLength, 0)),
                                                     ABox.Text.size() - start);
    return {start, length};
}

} // namespace

TOctetBox OctetEntered(const std::string& AText) {
    return TOctetBox{AText, 0, static_cast<int>(AText.size()), true};
}

TOctetEdit OctetAfterTyping(const TOctetBox& ABox, const std::string& AKey) {
    TOctetEdit edit;
    const auto [start, length] = Selection(ABox);
    // The dot itself is not put into the box: Accepted stays false while MoveNext may be true, so
    // the caller must look at both.
    if (AKey == ".") {
        edit.MoveNext = start > 0;
        return edit;
    }
    if (AKey.size() != 1 || !IsDigits(AKey))
        return edit;
    std::string candidate = ABox.Text;
    std::size_t at = start;
    // Replaces the 0 even when nothing is selected; otherwise a 5 typed with the caret after it
    // would give 05.
    if (ABox.Fresh && ABox.Text == "0") {
        candidate = AKey;
        at = 0;
    } else {
        candidate.replace(start, length, AKey);
    }
    if (candidate.size() > 3 || !IsDigits(candidate))
        return edit;
    edit.Accepted = true;
    // Shorter text cannot pass 255, so the range is tested at three digits. With 25 in the box, a
    // 5 at the end gives 255 and moves on, while a 6 gives 256, which becomes a fresh 0 that the
    // next digit replaces.
    const bool full = candidate.size() == 3;
    const bool tooLarge = full && std::stoi(candidate) >= 256;
    edit.Text = tooLarge ? std::string(1, '0') : candidate;
    edit.Caret = tooLarge ? 1 : static_cast<int>(at + 1);
    edit.MoveNext = full && !tooLarge;
    edit.Fresh = tooLarge;
    return edit;
}

TIPv4Paste IPv4AfterPaste(const TIPv4Octets& AOctets, int ABox, const TOctetBox& ABoxState,
                          const std::string& AText) {
    TIPv4Paste paste;
    std::string_view text(AText);
    // The cast keeps bytes of 128 and above, as in UTF-8 text, from comparing as negative and
    // being cut off as blanks.
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    // A whole address is tried first and does not depend on ABox; the caret ends after the last
    // octet.
    if (IsIPv4Address(std::string(text))) {
        paste.Accepted = true;
        paste.Octets = SplitIPv4(std::string(text));
        paste.Box = 3;
        paste.Caret = static_cast<int>(paste.Octets[3].size());
        return paste;
    }
    if (ABox < 0 || ABox > 3 || text.empty())
        return paste;
    auto [start, length] = Selection(ABoxState);
    if (ABoxState.Fresh && ABoxState.Text == "0") {
        start = 0;
        length = 1;
    }
    // Works on a copy and checks the result as a whole: 5 pasted after 25 gives 255, while 6 gives
    // 256 and is refused.
    std::string candidate = ABoxState.Text;
    candidate.replace(start, length, text);
    if (!IsOctet(candidate))
        return paste;
    paste.Accepted = true;
    paste.Octets = AOctets;
    paste.Octets[static_cast<std::size_t>(ABox)] = candidate;
    paste.Box = ABox;
    paste.Caret = static_cast<int>(start + text.size());
    return paste;
}

bool OctetAccepts(const std::string& AText) {
    return AText.empty() || IsOctet(AText);
}

bool IsIPv4Address(const std::string& AText) {
    std::string_view rest(AText);
    for (int i = 0; i < 4; ++i) {
        const std::size_t dot = rest.find('.');
        // The first three rounds must find a dot and the fourth must not, so 1.2.3 and 1.2.3.4.5
        // both fail. The test also ensures that dot + 1 below is computed from a real position.
        if ((dot == std::string_view::npos) != (i == 3) || !IsOctet(rest.substr(0, dot)))
            return false;
        rest = i < 3 ? rest.substr(dot + 1) : std::string_view();
    }
    return true;
}

bool IsIPv6Address(const std::string& AText) {
    platform::TSocketAddress address;
    return AText.find(':') != std::string::npos && platform::ParseIPAddress(AText, address) && address.IPv6;
}

bool IsBindingAddress(const std::string& AText) {
    return IsIPv4Address(AText) || IsIPv6Address(AText);
}

std::string IPv6EntryText(const std::string& AText) {
    std::string_view text(AText);
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= ' ')
        text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= ' ')
        text.remove_suffix(1);
    return std::string(text);
}

bool IPv6EntryAccepts(const std::string& AText) {
    if (AText.size() > static_cast<std::size_t>(IPv6EntryMaxLength))
        return false;
    for (const char c : AText) {
        const bool allowed = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             std::string_view(":.[]%_- ").find(c) != std::string_view::npos;
        if (!allowed)
            return false;
    }
    return true;
}

TfrmBindingEditor::TfrmBindingEditor(IBindingEditorWindow& AWindow, TLocalAddresses AGetLocalIPAddresses,
                                     TLocalAddresses AGetLocalIPv6Addresses)
    : FWindow(AWindow), FGetLocalIPAddresses(std::move(AGetLocalIPAddresses)),
      FGetLocalIPv6Addresses(std::move(AGetLocalIPv6Addresses)) {
    // The callbacks capture this, so the object must stay at its address while they can run, and
    // the window, held by reference, must still exist then.
    FActions.SetOnChange(
        [this](int AAction, const TActionState& AState) { FWindow.ActionChanged(AAction, AState); });
    FActions.Add(ActionSave, "Save", imgSave, [this] { ActionSaveExecute(); });
    FActions.Add(ActionCancel, "Cancel", imgCancel, [this] { ActionCancelExecute(); });
}

bool TfrmBindingEditor::Execute(std::string& AIP, std::int32_t& APort) {
    // An IPv6 address opens in the IPv6 entry; anything else in the octets,
    // with the IPv6 entry ready on every local IPv6 address.
    const bool ipv6 = AIP.find(':') != std::string::npos;
    FWindow.SetIPAddress(ipv6 ? std::string("0.0.0.0") : AIP);
    FWindow.SetIPv6Address(ipv6 ? AIP : std::string("::"));
    FWindow.SetIPv6Chosen(ipv6);
    FWindow.SetPortText(std::to_string(APort));
    if (FWindow.ShowModal() != mrOk)
        return false;
    // Both values are read after the dialog has closed, so the window must still answer then.
    // TextToInt is the same conversion ValidateInput applied before Save closed the dialog.
    APort = TextToInt(FWindow.PortText());
    AIP = ChosenAddress();
    return true;
}

std::string TfrmBindingEditor::ChosenAddress() const {
    return FWindow.IPv6Chosen() ? IPv6EntryText(FWindow.IPv6Address()) : FWindow.IPAddress();
}

bool TfrmBindingEditor::ValidateInput(std::string& AMessage) const {
    bool valid = true;
    // The entry can hold what no typing gives (a set address is taken as it
    // is); only an address a socket can bind reaches the settings file, which
    // also keeps line breaks and other text the file cannot carry out of it.
    if (!IsBindingAddress(ChosenAddress())) {
        AMessage = InvalidAddressMessage;
        valid = false;
    }
    if (TextToInt(FWindow.PortText()) <= 0) {
        AMessage = InvalidPortMessage;
        valid = false;
    }
    return valid;
}

void TfrmBindingEditor::ActionSaveExecute() {
    std::string message;
    if (ValidateInput(message))
        FWindow.CloseModal(mrOk);
    else
        FWindow.ShowError(message);
}

void TfrmBindingEditor::ActionCancelExecute() {
    FWindow.CloseModal(mrCancel);
}

void TfrmBindingEditor::btnIPAddressClick() {
    FWindow.PopupAddressMenu();
}

TStringList TfrmBindingEditor::AddressMenuItems() const {
    TStringList items{"0.0.0.0"};
    FGetLocalIPAddresses(items);
    // Collected apart from items, so a failure halfway leaves no partial IPv6 entries in the menu.
    TStringList ipv6;
    try {
        if (FGetLocalIPv6Addresses)
            FGetLocalIPv6Addresses(ipv6);
    } catch (...) {
        // A machine that cannot list its IPv6 addresses offers IPv4 ones only.
        ipv6.clear();
    }
    if (!ipv6.empty()) {
        items.emplace_back("::");
        items.insert(items.end(), ipv6.begin(), ipv6.end());
    }
    return items;
}

void TfrmBindingEditor::PopupMenuIPAddressPopup() {
    FWindow.SetAddressMenuItems(AddressMenuItems());
}

void TfrmBindingEditor::MenuItemIPAddressClick(const std::string& AHint) {
    const bool ipv6 = AHint.find(':') != std::string::npos;
    // Just the matching entry is overwritten; the other is left as it was for a switch back.
    if (ipv6)
        FWindow.SetIPv6Address(AHint);
    else
        FWindow.SetIPAddress(AHint);
    FWindow.SetIPv6Chosen(ipv6);
}

void TfrmBindingEditor::cbIPv6Click(bool AChecked) {
    FWindow.SetIPv6Chosen(AChecked);
}
