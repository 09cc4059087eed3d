#pragma once
// The binding editor's Win32 window: the IPv4 address control (WC_IPADDRESS)
// whose four octet boxes follow the entry rules of the binding editor's core
// (entering a box, typing, pasting), an edit box for an IPv6 address in its
// place while the "IPv6" check box is ticked, the "..." button with its
// address menu, the port box, Save and Cancel.

#include "config-ui/frmBindingEditorU.h"
#include "config-ui/win32/FormWin32.h"

namespace win32ui {

class TBindingEditorWin32 : public TFormWin32, public IBindingEditorWindow {
public:
    // Control ids (also used by the window tests).
    enum { idIPAddress = 101, idIPAddressButton, idPort, idIPLabel, idPortLabel, idIPv6Address, idIPv6Check };

    explicit TBindingEditorWin32(HWND AOwner);
    ~TBindingEditorWin32() override;
    TfrmBindingEditor& Core() { return FCore; }

    // The four octet boxes of the address control, left to right.
    std::array<HWND, 4> OctetBoxes() const;

    void SetIPAddress(const std::string& AIP) override;
    std::string IPAddress() const override;
    void SetIPv6Address(const std::string& AIP) override;
    std::string IPv6Address() const override;
    void SetIPv6Chosen(bool AIPv6) override;
    bool IPv6Chosen() const override;
    void SetPortText(const std::string& AText) override;
    std::string PortText() const override;
    TModalResult ShowModal() override { return ShowModalForm(); }
    void CloseModal(TModalResult AResult) override { EndModal(AResult); }
    void ShowError(const std::string& AMessage) override { ShowErrorBox(FHandle, AMessage); }
    void PopupAddressMenu() override;
    void SetAddressMenuItems(const TStringList& AItems) override;
    void ActionChanged(int AAction, const TActionState& AState) override { ShowAction(AAction, AState); }

protected:
    void Layout() override;
    void Command(int AId, int ACode, HWND AControl) override;

private:
    static LRESULT CALLBACK IPv6BoxProc(HWND ABox, UINT AMessage, WPARAM AWParam, LPARAM ALParam, UINT_PTR,
                                        DWORD_PTR AEditor);
    static LRESULT CALLBACK OctetBoxProc(HWND ABox, UINT AMessage, WPARAM AWParam, LPARAM ALParam, UINT_PTR,
                                         DWORD_PTR AEditor);
    int IndexOf(HWND ABox) const;
    TOctetBox BoxState(HWND ABox) const;
    // The caret enters box AIndex: focus and OctetEntered's selection.
    void EnterOctet(int AIndex);
    void TypeIntoOctet(HWND ABox, const std::string& AKey);
    void PasteIntoOctet(HWND ABox, const std::string& AText);

    static constexpr RECT IPAddressBounds{8, 22, 153, 24};
    TfrmBindingEditor FCore;
    HWND FIPAddress = nullptr;
    HWND FIPv6Address = nullptr;
    HWND FIPv6Check = nullptr;
    HWND FIPButton = nullptr;
    HWND FPort = nullptr;
    HWND FIPLabel = nullptr;
    HWND FPortLabel = nullptr;
    HWND FSave = nullptr;
    HWND FCancel = nullptr;
    HFONT FIPFont = nullptr;
    TStringList FMenuItems;
    std::array<bool, 4> FFresh{}; // TOctetBox::Fresh of each box
};

} // namespace win32ui
