#pragma once
// What a user does in the binding editor's address entry and the address the
// dialog then saves: one table that every front end plays through its own
// windows (key events, clicks, the clipboard).

#include <string>
#include <vector>

namespace addressentry {

enum class TStepKind {
    Click, // a click right of the text of box Box, the caret elsewhere before
    Type,  // the keys of Text, typed into whatever box holds the caret
    Paste, // the clipboard holds Text; the paste shortcut in the box with the caret
};

struct TStep {
    TStepKind Kind;
    int Box = 0;
    std::string Text;
};

struct TCase {
    const char* Name;
    const char* Opened; // the address the dialog opens with
    std::vector<TStep> Steps;
    const char* Saved; // the address Save hands back
};

inline TStep Click(int ABox) {
    return {TStepKind::Click, ABox, {}};
}
inline TStep Type(const char* AText) {
    return {TStepKind::Type, 0, AText};
}
inline TStep Paste(const char* AText) {
    return {TStepKind::Paste, 0, AText};
}

inline const std::vector<TCase>& Cases() {
    static const std::vector<TCase> cases = {
        {"typed with dots as the dialog opens", "0.0.0.0", {Type("192.168.1.10")}, "192.168.1.10"},
        {"typed with dots after a click", "0.0.0.0", {Click(0), Type("192.168.1.10")}, "192.168.1.10"},
        {"typed without dots", "0.0.0.0", {Click(0), Type("192168001010")}, "192.168.1.10"},
        {"a dot after every octet", "0.0.0.0", {Click(0), Type("10.0.0.1")}, "10.0.0.1"},
        {"a click into the third box", "10.0.0.1", {Click(2), Type("5")}, "10.0.5.1"},
        {"typed over a full address", "10.20.30.40", {Type("1.2.3.4")}, "1.2.3.4"},
        {"a click into the box with the caret",
         "10.20.30.40",
         {Click(1), Click(1), Type("5")},
         "10.205.30.40"},
        {"leading zeros typed", "0.0.0.0", {Type("010.001.000.009")}, "10.1.0.9"},
        {"a value over 255 resets the box", "0.0.0.0", {Click(0), Type("999.1.2.3")}, "0.1.2.3"},
        {"letters are refused", "0.0.0.0", {Click(0), Type("1a2b.3")}, "12.3.0.0"},
        {"pasting 999 is refused", "10.0.0.1", {Click(1), Paste("999")}, "10.0.0.1"},
        {"pasting 1a2b is refused", "10.0.0.1", {Click(1), Paste("1a2b")}, "10.0.0.1"},
        {"pasting a whole address", "10.0.0.1", {Click(1), Paste("1.2.3.4")}, "1.2.3.4"},
        {"pasting a whole address with blanks", "10.0.0.1", {Click(3), Paste(" 172.16.0.9\n")}, "172.16.0.9"},
        {"pasting part of an address is refused", "10.0.0.1", {Click(0), Paste("1.2.3")}, "10.0.0.1"},
        {"pasting an octet", "10.0.0.1", {Click(1), Paste("77")}, "10.77.0.1"},
        {"pasting, then typing on", "0.0.0.0", {Click(0), Paste("19"), Type("2.168.1.10")}, "192.168.1.10"},
    };
    return cases;
}

// The IPv6 entry: the "IPv6" check box puts a text entry in the octets' place.
struct TIPv6Case {
    const char* Name;
    const char* Opened;
    bool Tick;         // click the "IPv6" check box
    const char* Typed; // typed into the cleared IPv6 entry; nullptr: left as it opened
    const char* Saved; // nullptr: refused with the core's message
};

inline const std::vector<TIPv6Case>& IPv6Cases() {
    static const std::vector<TIPv6Case> cases = {
        {"ticked and typed", "0.0.0.0", true, "2001:db8::5", "2001:db8::5"},
        {"opened with an IPv6 address", "::1", false, nullptr, "::1"},
        {"ticked, the entry offers every IPv6 address", "10.0.0.1", true, nullptr, "::"},
        {"characters no address holds are not taken", "0.0.0.0", true, "::1!/ ", "::1"},
        {"a broken address is refused", "0.0.0.0", true, "1::2::3", nullptr},
    };
    return cases;
}

} // namespace addressentry
