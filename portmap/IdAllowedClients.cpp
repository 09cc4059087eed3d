/*
 * Turns the text list of allowed clients into network and mask pairs, and tests a client's address
 * against them. Parse sorts entries into an IPv4 and an IPv6 list; Matches searches just the list
 * of the client's family. Both first reduce IPv4-mapped addresses to plain IPv4 with the same
 * helpers, so either spelling of an address meets the same entry. Parse clears the old list before
 * reading, and fills the new one only once every entry has been accepted.
 */
#include "portmap/IdAllowedClients.h"

#include <charconv>

namespace {

// Reads eight bytes, most significant first, so that a prefix covers the value's top bits.
std::uint64_t HalfOf(const std::array<std::uint8_t, 16>& ABytes, std::size_t AFirst) {
    std::uint64_t value = 0;
    for (std::size_t i = AFirst; i < AFirst + 8; ++i)
        value = (value << 8) | ABytes[i];
    return value;
}

std::uint32_t HostOrder(std::uint32_t ANetworkOrder) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&ANetworkOrder);
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// ::ffff:a.b.c.d: what the system reports for an IPv4 client of a socket
// taking both families.
bool IsMappedIPv4(const platform::TSocketAddress& AAddress) {
    if (!AAddress.IPv6)
        return false;
    for (std::size_t i = 0; i < 10; ++i)
        if (AAddress.Address6[i] != 0)
            return false;
    return AAddress.Address6[10] == 0xFF && AAddress.Address6[11] == 0xFF;
}

std::uint32_t MappedIPv4(const platform::TSocketAddress& AAddress) {
    return (std::uint32_t{AAddress.Address6[12]} << 24) | (std::uint32_t{AAddress.Address6[13]} << 16) |
           (std::uint32_t{AAddress.Address6[14]} << 8) | AAddress.Address6[15];
}

// A prefix of 8 gives 0xFF000000. Zero is handled apart because shifting a 32-bit value by 32 is
// undefined.
std::uint32_t Mask32(int APrefix) {
    return APrefix == 0 ? 0 : ~std::uint32_t{0} << (32 - APrefix);
}

// Accepts prefixes outside 0 to 64, so the caller can pass an IPv6 prefix for the high half and
// the same less 64 for the low one.
std::uint64_t Mask64(int APrefix) {
    return APrefix <= 0 ? 0 : APrefix >= 64 ? ~std::uint64_t{0} : ~std::uint64_t{0} << (64 - APrefix);
}

bool IsSeparator(char c) {
    return c == ',' || c == ' ' || c == '\t';
}

} // namespace

bool TIdAllowedClients::Parse(const std::string& AText, std::string& AError) {
    // Set before any entry is read: with FEmpty false and no ranges, Allows refuses everyone if
    // Parse returns early.
    FEmpty = false;
    FRanges4.clear();
    FRanges6.clear();
    std::vector<TRange4> ranges4;
    std::vector<TRange6> ranges6;
    std::size_t at = 0;
    while (at < AText.size()) {
        if (IsSeparator(AText[at])) {
            ++at;
            continue;
        }
        std::size_t end = at;
        while (end < AText.size() && !IsSeparator(AText[end]))
            ++end;
        const std::string entry = AText.substr(at, end - at);
        at = end;
        const auto refuse = [&](const std::string& AWhy) {
            AError = "\"" + entry + "\" " + AWhy;
            return false;
        };
        const std::size_t slash = entry.find('/');
        // Without a slash, slash is npos and substr takes the whole entry.
        const std::string address = entry.substr(0, slash);
        platform::TSocketAddress parsed;
        // A scope names an interface of this machine, and brackets belong to
        // an address with a port: neither says which clients are meant.
        if (address.find_first_of("[]%") != std::string::npos || !platform::ParseIPAddress(address, parsed))
            return refuse("is not an IPv4 or IPv6 address or range");
        const bool mapped = IsMappedIPv4(parsed);
        const bool v4 = !parsed.IPv6 || mapped;
        // Goes by the form as written, so a mapped entry counts its prefix out of 128 until it is
        // reduced below.
        const int longest = parsed.IPv6 ? 128 : 32;
        int prefix = longest;
        if (slash != std::string::npos) {
            const char* first = entry.data() + slash + 1;
            const char* last = entry.data() + entry.size();
            const auto [ptr, error] = std::from_chars(first, last, prefix);
            if (first == last || error != std::errc() || ptr != last || *first == '+' || prefix < 0 ||
                prefix > longest || last - first > 3)
                return refuse("has a prefix length that is not 0 to " + std::to_string(longest));
        }
        if (v4) {
            if (mapped) {
                if (prefix < 96)
                    return refuse("is an IPv4-mapped range shorter than ::ffff:0:0/96");
                prefix -= 96;
            }
            const std::uint32_t value = mapped ? MappedIPv4(parsed) : HostOrder(parsed.Address);
            const std::uint32_t mask = Mask32(prefix);
            ranges4.push_back({value & mask, mask});
        } else {
            // For /72 the high mask is all ones and the low one keeps its top 8 bits; for /32 the
            // low mask is 0, so the low half matches anything.
            const std::uint64_t maskHigh = Mask64(prefix), maskLow = Mask64(prefix - 64);
            ranges6.push_back({HalfOf(parsed.Address6, 0) & maskHigh, HalfOf(parsed.Address6, 8) & maskLow,
                               maskHigh, maskLow});
        }
    }
    FRanges4 = std::move(ranges4);
    FRanges6 = std::move(ranges6);
    // Text of separators alone, or none, leaves both lists empty and so allows every client.
    FEmpty = FRanges4.empty() && FRanges6.empty();
    return true;
}

bool TIdAllowedClients::Matches(const platform::TSocketAddress& AClient) const {
    const bool mapped = IsMappedIPv4(AClient);
    if (!AClient.IPv6 || mapped) {
        const std::uint32_t value = mapped ? MappedIPv4(AClient) : HostOrder(AClient.Address);
        for (const TRange4& range : FRanges4)
            if ((value & range.Mask) == range.Network)
                return true;
        // An IPv4 client is never tested against the IPv6 ranges, so "::/0" alone does not admit
        // it.
        return false;
    }
    const std::uint64_t high = HalfOf(AClient.Address6, 0), low = HalfOf(AClient.Address6, 8);
    for (const TRange6& range : FRanges6)
        if ((high & range.MaskHigh) == range.High && (low & range.MaskLow) == range.Low)
            return true;
    return false;
}
