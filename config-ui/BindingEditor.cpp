#include "config-ui/dmReflectorU.h"
#include "config-ui/frmBindingEditorU.h"
#include "engine/ReflectorsU.h"

#include <string_view>

TIPv4Octets SplitIPv4(const std::string& AText) {
    TIPv4Octets octets{"0", "0", "0", "0"};
    std::size_t index = 0;
    std::string part;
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
        if (!text.empty())
            text += '.';
        std::size_t first = 0;
        while (first + 1 < octet.size() && octet[first] == '0')
            ++first;
        text.append(octet.empty() ? std::string_view("0") : std::string_view(octet).substr(first));
    }
    return text;
}

TOctetEdit OctetAfterTyping(const std::string& ACandidate) {
    TOctetEdit edit;
    if (ACandidate.size() > 3 || ACandidate.find_first_not_of("0123456789") != std::string::npos)
        return edit;
    edit.Accepted = true;
    const bool full = ACandidate.size() == 3;
    const bool tooLarge = full && std::stoi(ACandidate) >= 256;
    edit.Text = tooLarge ? std::string(1, '0') : ACandidate;
    edit.MoveNext = full && !tooLarge;
    return edit;
}

TfrmBindingEditor::TfrmBindingEditor(IBindingEditorWindow& AWindow, TLocalAddresses AGetLocalIPAddresses)
    : FWindow(AWindow), FGetLocalIPAddresses(std::move(AGetLocalIPAddresses)) {
    FActions.SetOnChange(
        [this](int AAction, const TActionState& AState) { FWindow.ActionChanged(AAction, AState); });
    FActions.Add(ActionSave, "Save", imgSave, [this] { ActionSaveExecute(); });
    FActions.Add(ActionCancel, "Cancel", imgCancel, [this] { ActionCancelExecute(); });
}

bool TfrmBindingEditor::Execute(std::string& AIP, std::int32_t& APort) {
    FWindow.SetIPAddress(AIP);
    FWindow.SetPortText(std::to_string(APort));
    if (FWindow.ShowModal() != mrOk)
        return false;
    APort = TextToInt(FWindow.PortText());
    AIP = FWindow.IPAddress();
    return true;
}

bool TfrmBindingEditor::ValidateInput(std::string& AMessage) const {
    if (TextToInt(FWindow.PortText()) <= 0) {
        AMessage = InvalidPortMessage;
        return false;
    }
    // The save's own value rule, so an address accepted here is never refused
    // when the set is saved.
    AMessage = SettingsValueError(std::string(), "address", FWindow.IPAddress());
    return AMessage.empty();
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
    return items;
}

void TfrmBindingEditor::PopupMenuIPAddressPopup() {
    FWindow.SetAddressMenuItems(AddressMenuItems());
}

void TfrmBindingEditor::MenuItemIPAddressClick(const std::string& AHint) {
    FWindow.SetIPAddress(AHint);
}
