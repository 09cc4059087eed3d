// The list of allowed clients: which addresses each text lets in, and which
// texts are refused, naming the entry.

#include "NetSupport.h"
#include "portmap/IdAllowedClients.h"

#include <gtest/gtest.h>

using namespace testsupport;

TEST(AllowedClients, WhichClientsAListLetsIn) {
    struct TCase {
        const char* List;
        const char* Client;
        bool Allowed;
    };
    const TCase cases[] = {
        // empty: everyone
        {"", "10.9.9.9", true},
        {" , ,", "2001:db8::1", true},
        // single IPv4 addresses
        {"10.0.0.5", "10.0.0.5", true},
        {"10.0.0.5", "10.0.0.6", false},
        {"10.0.0.5", "::ffff:10.0.0.6", false},
        // IPv4 ranges, their edges, and bits beyond the prefix
        {"192.168.0.0/16", "192.168.255.255", true},
        {"192.168.0.0/16", "192.169.0.0", false},
        {"192.168.7.9/16", "192.168.200.1", true},
        {"10.0.0.0/8", "9.255.255.255", false},
        {"10.0.0.128/25", "10.0.0.127", false},
        {"10.0.0.128/25", "10.0.0.128", true},
        {"0.0.0.0/0", "203.0.113.4", true},
        {"0.0.0.0/0", "2001:db8::1", false},
        {"1.2.3.4/32", "1.2.3.4", true},
        // IPv6 addresses and ranges, the prefix in either half
        {"2001:db8::1", "2001:db8::1", true},
        {"2001:db8::1", "2001:db8::2", false},
        {"2001:db8::/32", "2001:db8:ffff:ffff:ffff:ffff:ffff:ffff", true},
        {"2001:db8::/32", "2001:db9::", false},
        {"2001:db8:0:0:8000::/65", "2001:db8::8000:0:0:1", true},
        {"2001:db8:0:0:8000::/65", "2001:db8::7fff:0:0:1", false},
        {"2001:db8::1:0/112", "2001:db8::1:ffff", true},
        {"2001:db8::1:0/112", "2001:db8::2:0", false},
        {"::/0", "::1", true},
        {"::/0", "10.0.0.1", false},
        {"::1", "::1", true},
        {"::1", "127.0.0.1", false},
        // a client of a dual-stack socket is its IPv4 address, and so is an
        // IPv4-mapped entry
        {"10.0.0.0/8", "::ffff:10.1.2.3", true},
        {"10.0.0.0/8", "::ffff:11.1.2.3", false},
        {"::ffff:10.0.0.0/104", "10.200.0.1", true},
        {"::ffff:10.0.0.0/104", "11.0.0.1", false},
        {"::ffff:127.0.0.1", "127.0.0.1", true},
        {"::/0", "::ffff:10.0.0.1", false},
        // mixed lists, commas and blanks in any mix
        {"10.0.0.1, 2001:db8::/48 192.168.1.0/24", "192.168.1.77", true},
        {"10.0.0.1, 2001:db8::/48 192.168.1.0/24", "2001:db8:0:1::5", true},
        {"10.0.0.1, 2001:db8::/48 192.168.1.0/24", "2001:db8:1::5", false},
        {"10.0.0.1, 2001:db8::/48 192.168.1.0/24", "10.0.0.2", false},
        {"10.0.0.1,,\t::1", "::1", true},
        {"10.0.0.1,,\t::1", "10.0.0.1", true},
    };
    for (const TCase& c : cases) {
        TIdAllowedClients list;
        std::string error;
        // A list of nothing but separators has to parse as well. A failure here ends the whole
        // test, not just this case, since Allows would say nothing useful about a list that was
        // refused.
        ASSERT_TRUE(list.Parse(c.List, error)) << c.List << ": " << error;
        EXPECT_EQ(list.Allows(AddressOf(c.Client)), c.Allowed) << "\"" << c.List << "\" " << c.Client;
    }
}

TEST(AllowedClients, AnEntryThatIsNoAddressOrRangeIsNamedAndLetsNobodyIn) {
    struct TCase {
        const char* List;
        const char* Error;
    };
    // Entries are cut at blanks and commas, so a semicolon stays inside its entry and spoils it.
    // What follows the first slash must be a plain number in range, which rules out signs, a
    // second slash and trailing letters. Where two entries are bad, as in the last row, the first
    // is the one named. A mapped range of /95 would also cover addresses outside the IPv4-mapped
    // block.
    const TCase cases[] = {
        {"10.0.0.300", "\"10.0.0.300\" is not an IPv4 or IPv6 address or range"},
        {"10.0.0.1, localhost", "\"localhost\" is not an IPv4 or IPv6 address or range"},
        {"10.0.0.1;10.0.0.2", "\"10.0.0.1;10.0.0.2\" is not an IPv4 or IPv6 address or range"},
        {"10.0.0", "\"10.0.0\" is not an IPv4 or IPv6 address or range"},
        {"2001:db8:::1", "\"2001:db8:::1\" is not an IPv4 or IPv6 address or range"},
        {"[::1]", "\"[::1]\" is not an IPv4 or IPv6 address or range"},
        {"fe80::1%1", "\"fe80::1%1\" is not an IPv4 or IPv6 address or range"},
        {"/8", "\"/8\" is not an IPv4 or IPv6 address or range"},
        {"10.0.0.0/33", "\"10.0.0.0/33\" has a prefix length that is not 0 to 32"},
        {"10.0.0.0/", "\"10.0.0.0/\" has a prefix length that is not 0 to 32"},
        {"10.0.0.0/-1", "\"10.0.0.0/-1\" has a prefix length that is not 0 to 32"},
        {"10.0.0.0/+8", "\"10.0.0.0/+8\" has a prefix length that is not 0 to 32"},
        {"10.0.0.0/8/8", "\"10.0.0.0/8/8\" has a prefix length that is not 0 to 32"},
        {"10.0.0.0/08x", "\"10.0.0.0/08x\" has a prefix length that is not 0 to 32"},
        {"2001:db8::/129", "\"2001:db8::/129\" has a prefix length that is not 0 to 128"},
        {"::ffff:0:0/95", "\"::ffff:0:0/95\" is an IPv4-mapped range shorter than ::ffff:0:0/96"},
        {"10.0.0.1 10.0.0.2/99 bad", "\"10.0.0.2/99\" has a prefix length that is not 0 to 32"},
    };
    for (const TCase& c : cases) {
        TIdAllowedClients list;
        std::string error;
        EXPECT_FALSE(list.Parse(c.List, error)) << c.List;
        EXPECT_EQ(error, c.Error) << c.List;
        EXPECT_FALSE(list.Allows(AddressOf("10.0.0.1"))) << c.List;
        // An empty list admits everyone, so a refused text must not leave the list looking empty.
        EXPECT_FALSE(list.Empty()) << c.List;
    }
}
