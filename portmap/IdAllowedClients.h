#pragma once
// Which clients a mapper serves: a list of IPv4 and IPv6 addresses and ranges,
// read once when the mapper starts into masks, so that the check of each
// client is a few compares and no text.
//
// The text form is entries separated by commas or blanks, each an address
// ("10.0.0.5", "2001:db8::1") or a range in CIDR form ("10.0.0.0/8",
// "2001:db8::/32"). Bits of a range's address beyond its prefix are ignored.
// An IPv4-mapped IPv6 entry or client (::ffff:a.b.c.d, a client of a
// dual-stack socket) is taken as the IPv4 address it maps.

#include "platform/Sockets.h"

#include <cstdint>
#include <string>
#include <vector>

class TIdAllowedClients {
public:
    // Reads AText; an empty or blank text allows every client. False, with
    // AError naming the first entry that is neither an address nor a range,
    // when AText cannot be read; the list then allows nobody, so a mapper
    // given it anyway fails closed rather than open.
    bool Parse(const std::string& AText, std::string& AError);
    // True when the list is empty (every client) or AClient is in it.
    bool Allows(const platform::TSocketAddress& AClient) const { return FEmpty || Matches(AClient); }
    bool Empty() const { return FEmpty; }

private:
    struct TRange4 {
        std::uint32_t Network; // host byte order, bits beyond the prefix clear
        std::uint32_t Mask;
    };
    struct TRange6 {
        std::uint64_t High, Low; // bits beyond the prefix clear
        std::uint64_t MaskHigh, MaskLow;
    };
    bool Matches(const platform::TSocketAddress& AClient) const;
    bool FEmpty = true;
    std::vector<TRange4> FRanges4;
    std::vector<TRange6> FRanges6;
};
