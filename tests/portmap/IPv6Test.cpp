// IPv6 in both port mappers: bindings and mapped hosts of either family, a
// client of either family reaching a mapped host of either family, IPv4 and
// IPv6 bindings side by side on one port, a name of both families whose
// first address does not answer, and addresses a binding cannot take.

#include "NetSupport.h"
#include "platform/Network.h"
#include "platform/Sockets.h"
#include "portmap/IdMappedPortTCP.h"
#include "portmap/IdMappedPortUDP.h"
#include "portmap/IdResolver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif
#ifdef __linux__
#include <net/if.h>
#endif

using namespace testsupport;

namespace {

// The loopback interface as a scope ("%lo"), where the system names it.
std::string LoopbackScope() {
#ifdef __linux__
    // if_nametoindex gives 0 when no interface has the name; the empty result then makes callers
    // leave out their scoped cases.
    return if_nametoindex("lo") != 0 ? "%lo" : "";
#else
    return "";
#endif
}

// What the mapper's handlers saw.
struct TSeen {
    // Guards both vectors, as handlers of a running mapper add to them while the test reads.
    std::mutex Lock;
    // One entry per connect, in the order reported. Tests compare the whole vector, so a connect
    // reported twice fails as surely as a wrong address.
    std::vector<std::string> Peers;
    std::vector<std::string> ConnectErrors;
    void Peer(const std::string& APeer) {
        std::lock_guard lock(Lock);
        Peers.push_back(APeer);
    }
    void ConnectError(const std::string& AError) {
        std::lock_guard lock(Lock);
        ConnectErrors.push_back(AError);
    }
    // Returns a copy made under the lock, so the caller can compare it at leisure while handlers
    // go on adding.
    std::vector<std::string> PeersSeen() {
        std::lock_guard lock(Lock);
        return Peers;
    }
    std::vector<std::string> ConnectErrorsSeen() {
        std::lock_guard lock(Lock);
        return ConnectErrors;
    }
};

// The handlers keep a reference to ASeen, so it has to outlive the mapper. The tests declare it
// before the mapper, which makes it the later of the two to be destroyed.
void Watch(TIdMappedPortTCP& AMapper, TSeen& ASeen) {
    AMapper.SetOnConnect([&ASeen](TIdContext& c) { ASeen.Peer(c.Binding().PeerIP()); });
    AMapper.SetOnOutboundConnectError(
        [&ASeen](TIdContext&, const std::exception& e) { ASeen.ConnectError(e.what()); });
}

// One exchange through a TCP mapper: the client's bytes reach the mapped
// host and its answer comes back.
void ExpectTcpRelay(const platform::TSocketAddress& AClientTo, const TTestSocket& ABackend,
                    const std::string& AName) {
    TTestSocket client = ConnectToAddress(AClientTo);
    // A fatal assertion in a helper returns from the helper alone; the test that called it carries
    // on with its next statement.
    ASSERT_TRUE(client.Valid()) << AName;
    // The client's connect proves only that the mapper listens. That a connection arrives at the
    // backend shows the mapper has made its own one onward.
    TTestSocket server = AcceptOne(ABackend);
    ASSERT_TRUE(server.Valid()) << AName;
    ASSERT_TRUE(SendAll(client, "ping")) << AName;
    EXPECT_EQ(ReceiveUpTo(server, 4), "ping") << AName;
    ASSERT_TRUE(SendAll(server, "pong")) << AName;
    EXPECT_EQ(ReceiveUpTo(client, 4), "pong") << AName;
}

// One exchange through a UDP mapper: the request reaches ABackend, its
// answer comes back to the client from the port it sent to.
void ExpectUdpRelay(const std::string& AClientFrom, const platform::TSocketAddress& AClientTo,
                    const TTestSocket& ABackend, const std::string& AName) {
    TTestSocket client = UdpSocketOn(AddressOf(AClientFrom));
    ASSERT_TRUE(SendDatagramTo(client, "ping", AClientTo)) << AName;
    std::string request;
    // Receives the address the request came from, which is the mapper's and not the client's. The
    // backend must answer to it, because the mapper is what passes the answer back.
    platform::TSocketAddress forwarder;
    ASSERT_TRUE(ReceiveDatagram(ABackend, request, forwarder)) << AName;
    EXPECT_EQ(request, "ping") << AName;
    ASSERT_TRUE(SendDatagramTo(ABackend, "pong", forwarder)) << AName;
    std::string answer;
    platform::TSocketAddress from;
    ASSERT_TRUE(ReceiveDatagram(client, answer, from)) << AName;
    EXPECT_EQ(answer, "pong") << AName;
    // Port and family are compared, but not the address itself. An answer sent from another socket
    // of the mapper would show here as a different port.
    EXPECT_EQ(from.Port, AClientTo.Port) << AName;
    EXPECT_EQ(from.IPv6, AClientTo.IPv6) << AName;
}

class IPv6 : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip in SetUp keeps the test body from running. The AddressText tests below do without
        // this fixture, since they work on text and open no sockets.
        if (!HasIPv6Loopback())
            GTEST_SKIP() << "this machine has no IPv6 loopback";
    }
};

// One row describes a relay for the TCP and the UDP test alike. The texts are bare pointers, so
// whatever they point to must live as long as the rows are used.
struct TRelayCase {
    const char* Name;
    const char* Binding;    // the binding's address as typed
    const char* Client;     // where the client reaches the binding
    const char* MappedHost; // as typed
    const char* Backend;    // where the mapped host listens
    const char* Peer;       // the client as the handlers see it
};

std::vector<TRelayCase> RelayCases() {
    // Static because the rows returned hold pointers into this string; a local one would be gone
    // when the function returns.
    static const std::string scoped = "::1" + LoopbackScope();
    std::vector<TRelayCase> cases = {
        {"over ::1", "::1", "::1", "::1", "::1", "::1"},
        {"with brackets", "[::1]", "::1", "[::1]", "::1", "::1"},
        {"an IPv4 client to an IPv6 mapped host", "127.0.0.1", "127.0.0.1", "::1", "::1", "127.0.0.1"},
        {"an IPv6 client to an IPv4 mapped host", "::1", "::1", "127.0.0.1", "127.0.0.1", "::1"},
        {"an IPv6 client to localhost", "::1", "::1", "localhost", "127.0.0.1", "::1"},
        {"every local IPv6 address", "::", "::1", "::1", "::1", "::1"},
        {"IPv4 as before", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.1"},
    };
    if (!LoopbackScope().empty())
        cases.push_back({"with a scope", scoped.c_str(), "::1", scoped.c_str(), "::1", "::1"});
    return cases;
}

TEST_F(IPv6, TcpRelaysBetweenEitherFamily) {
    for (const bool eventDriven : {false, true})
        for (const TRelayCase& c : RelayCases()) {
            const std::string name = std::string(c.Name) + (eventDriven ? " (event loops)" : " (threads)");
            TTestSocket backend = ListenOn(AddressOf(c.Backend));
            TSeen seen;
            TIdMappedPortTCP mapper;
            mapper.SetEventDriven(eventDriven);
            Watch(mapper, seen);
            mapper.SetMappedHost(c.MappedHost);
            mapper.SetMappedPort(backend.LocalPort());
            mapper.Bindings().Add().SetIP(c.Binding);
            // Port 0 lets the system choose a free one. After activation the binding's Port()
            // gives the number chosen, which is where the client is sent.
            mapper.Bindings()[0].SetPort(0);
            ASSERT_NO_THROW(mapper.SetActive(true)) << name;
            ExpectTcpRelay(AddressOf(c.Client, mapper.Bindings()[0].Port()), backend, name);
            mapper.SetActive(false);
            EXPECT_EQ(seen.PeersSeen(), std::vector<std::string>{c.Peer}) << name;
            EXPECT_EQ(mapper.Bindings()[0].IP(), c.Binding) << name << ": the binding keeps its text";
        }
}

TEST_F(IPv6, UdpRelaysBetweenEitherFamily) {
    for (const TRelayCase& c : RelayCases()) {
        TTestSocket backend = UdpSocketOn(AddressOf(c.Backend));
        // Lock and peer are declared before the mapper, so they outlive it and the references its
        // read handler holds stay good.
        std::mutex lock;
        std::string peer;
        TIdMappedPortUDP mapper;
        mapper.SetThreadedEvent(true);
        mapper.SetOnUDPRead([&](TIdUDPListenerThread&, const TIdBytes&, TIdSocketHandle& binding) {
            std::lock_guard guard(lock);
            peer = binding.PeerIP();
        });
        mapper.SetMappedHost(c.MappedHost);
        mapper.SetMappedPort(backend.LocalPort());
        mapper.Bindings().Add().SetIP(c.Binding);
        mapper.Bindings()[0].SetPort(0);
        ASSERT_NO_THROW(mapper.SetActive(true)) << c.Name;
        ExpectUdpRelay(c.Client, AddressOf(c.Client, mapper.Bindings()[0].Port()), backend, c.Name);
        mapper.SetActive(false);
        // Locked only after the mapper was told to stop, so the test never holds a lock the
        // handler may need while the stop is under way.
        std::lock_guard guard(lock);
        EXPECT_EQ(peer, c.Peer) << c.Name;
    }
}

// An IPv6 listener takes IPv6 only, whatever the machine's default: "::" and
// "0.0.0.0" share a port, and each takes its own family's clients.
TEST_F(IPv6, EveryIPv4AndEveryIPv6AddressOnOnePort) {
    for (const bool udp : {false, true}) {
        for (const bool ipv6First : {false, true}) {
            const std::string name = std::string(udp ? "UDP" : "TCP") + (ipv6First ? ", :: first" : ", 0.0.0.0 first");
            // Both bindings must share one number, so it is picked beforehand; with port 0 each
            // binding would get a port of its own.
            const std::uint16_t port = UnusedPort();
            TTestSocket backend = udp ? UdpSocketOn(AddressOf("127.0.0.1")) : ListenOn(AddressOf("127.0.0.1"));
            TSeen seen;
            // Both mappers exist in every turn, but just the one under test is configured and
            // activated; the reference below lets the same loop fill the bindings of either.
            TIdMappedPortTCP tcp;
            TIdMappedPortUDP udpMapper;
            TIdSocketHandles& bindings = udp ? udpMapper.Bindings() : tcp.Bindings();
            // Both orders are tried because the second bind is the one at risk: a dual-stack ::
            // socket also claims the port for IPv4 and so collides with 0.0.0.0.
            for (const char* address : ipv6First ? std::vector<const char*>{"::", "0.0.0.0"}
                                                 : std::vector<const char*>{"0.0.0.0", "::"}) {
                TIdSocketHandle& binding = bindings.Add();
                binding.SetIP(address);
                binding.SetPort(port);
            }
            if (udp) {
                udpMapper.SetThreadedEvent(true);
                udpMapper.SetMappedHost("127.0.0.1");
                udpMapper.SetMappedPort(backend.LocalPort());
                ASSERT_NO_THROW(udpMapper.SetActive(true)) << name;
                // The one backend is on IPv4, so the exchange from ::1 also crosses from one
                // family to the other.
                ExpectUdpRelay("127.0.0.1", AddressOf("127.0.0.1", port), backend, name + " from IPv4");
                ExpectUdpRelay("::1", AddressOf("::1", port), backend, name + " from IPv6");
                udpMapper.SetActive(false);
            } else {
                Watch(tcp, seen);
                tcp.SetMappedHost("127.0.0.1");
                tcp.SetMappedPort(backend.LocalPort());
                ASSERT_NO_THROW(tcp.SetActive(true)) << name;
                ExpectTcpRelay(AddressOf("127.0.0.1", port), backend, name + " from IPv4");
                ExpectTcpRelay(AddressOf("::1", port), backend, name + " from IPv6");
                tcp.SetActive(false);
                // The order is that of the two exchanges above, IPv4 first, and does not depend on
                // which binding was added first.
                EXPECT_EQ(seen.PeersSeen(), (std::vector<std::string>{"127.0.0.1", "::1"})) << name;
            }
        }
    }
}

// A resolver of our own for "both.test", answering with the addresses a
// case gives, in its order.
class TNames {
public:
    explicit TNames(std::vector<platform::TSocketAddress> AAddresses) {
        TIdResolver::Shared().Forget();
        // The hook keeps its own copy of the addresses, because the constructor's parameter is
        // gone once it returns. There is one hook for the process, so two of these objects must
        // not be alive at once.
        platform::SetResolveHookForTesting(
            [AAddresses](const std::string& AHost, std::vector<platform::TSocketAddress>& AResult,
                         std::string& AErrorText) {
                // Any other name fails with a nonzero result and a text, so a case that looks up
                // the wrong name fails instead of reaching a real name server.
                if (AHost != "both.test") {
                    AErrorText = "unknown name";
                    return -2;
                }
                AResult = AAddresses;
                return 0;
            });
    }
    ~TNames() {
        // The hook goes first and the shared resolver forgets afterwards; the other way round, a
        // lookup in between could bring back an answer from the hook.
        platform::SetResolveHookForTesting(nullptr);
        TIdResolver::Shared().Forget();
    }
};

// A name with addresses of both families: the connect tries them in the
// resolver's order, each within the connect bound, until one answers; when
// none does, the failure reported is the last one's, once.
TEST_F(IPv6, ANameOfBothFamiliesIsTriedAddressByAddress) {
    const struct {
        const char* Name;
        std::vector<const char*> Resolved;
        const char* Backend; // nullptr: nothing answers
        bool FirstHangs;     // the first address drops the connect (a full accept queue)
    } cases[] = {
        {"IPv6 refuses, IPv4 answers", {"::1", "127.0.0.1"}, "127.0.0.1", false},
        {"IPv4 refuses, IPv6 answers", {"127.0.0.1", "::1"}, "::1", false},
        {"the first answers", {"::1", "127.0.0.1"}, "::1", false},
        {"the first does not answer within the bound", {"127.0.0.1", "::1"}, "::1", true},
        {"none answers", {"::1", "127.0.0.1"}, nullptr, false},
    };
    for (const bool eventDriven : {false, true})
        for (const auto& c : cases) {
            const std::string name = std::string(c.Name) + (eventDriven ? " (event loops)" : " (threads)");
            std::unique_ptr<TBlackHole> hole;
            std::uint16_t port = 0;
            // The hanging address and the backend need the same port number, so the hole is made
            // first and the backend then listens on its port in the other family.
            if (c.FirstHangs) {
                hole = std::make_unique<TBlackHole>();
                if (!hole->Holds())
                    continue; // this system refuses rather than drops
                port = hole->Port();
            }
            TTestSocket backend;
            // With port still 0 the system picks the backend's port, and it is read back below.
            // Without a backend an unused port is taken, so that both addresses refuse.
            if (c.Backend)
                backend = ListenOn(AddressOf(c.Backend, port));
            else
                port = UnusedPort();
            if (!port)
                port = backend.LocalPort();
            std::vector<platform::TSocketAddress> resolved;
            for (const char* address : c.Resolved)
                resolved.push_back(AddressOf(address));
            // Declared before the mapper and so destroyed after it: the hook stays in place for as
            // long as the mapper may look up the name.
            TNames names(resolved);
            TSeen seen;
            TIdMappedPortTCP mapper;
            mapper.SetEventDriven(eventDriven);
            Watch(mapper, seen);
            // The case with the hanging address depends on this bound to get on to the second
            // address; the others keep the mapper's default.
            if (c.FirstHangs)
                mapper.SetConnectTimeout(300);
            mapper.SetMappedHost("both.test");
            mapper.SetMappedPort(port);
            mapper.Bindings().Add().SetIP("127.0.0.1");
            mapper.Bindings()[0].SetPort(0);
            ASSERT_NO_THROW(mapper.SetActive(true)) << name;
            if (c.Backend) {
                ExpectTcpRelay(AddressOf("127.0.0.1", mapper.Bindings()[0].Port()), backend, name);
                // An address that failed before another one answered is not reported: the handler
                // hears of a connect that failed as a whole.
                EXPECT_TRUE(seen.ConnectErrorsSeen().empty()) << name;
            } else {
                // This connect succeeds although no mapped host answers, because the mapper
                // accepts the client itself; the failure reaches the client as a closed
                // connection.
                TTestSocket client = ConnectToAddress(AddressOf("127.0.0.1", mapper.Bindings()[0].Port()));
                ASSERT_TRUE(client.Valid()) << name;
                std::string data;
                EXPECT_TRUE(ReceiveToEnd(client, data)) << name << ": closed without data";
                EXPECT_EQ(data, "") << name;
                // The client may see its end before the handler has recorded the error, so the
                // test waits for the entry instead of reading it at once.
                ASSERT_TRUE(WaitFor([&] { return !seen.ConnectErrorsSeen().empty(); })) << name;
                const auto errors = seen.ConnectErrorsSeen();
                // Two addresses were tried and one error is expected. The size is asserted first
                // because the next line reads the first element.
                ASSERT_EQ(errors.size(), 1u) << name;
                // The expected text is built from the platform's own code for a refused
                // connection, as code and wording differ between systems.
                EXPECT_EQ(errors[0], EIdSocketError(platform::ErrorConnectionRefused()).what()) << name;
            }
            mapper.SetActive(false);
        }
}

// UDP sends to the first usable address in the resolver's order.
TEST_F(IPv6, UdpSendsToTheFirstAddressOfAName) {
    for (const bool ipv6First : {true, false}) {
        TTestSocket v4 = UdpSocketOn(AddressOf("127.0.0.1"));
        TTestSocket v6;
        // The name has one port for both families, so ::1 must take the number the system gave
        // 127.0.0.1. It can be in use there already, and then the test is skipped instead of
        // failed.
        try {
            v6 = UdpSocketOn(AddressOf("::1", v4.LocalPort()));
        } catch (const std::exception&) {
            GTEST_SKIP() << "the port is taken on ::1";
        }
        std::vector<platform::TSocketAddress> resolved{AddressOf("127.0.0.1"), AddressOf("::1")};
        if (ipv6First)
            std::swap(resolved[0], resolved[1]);
        TNames names(resolved);
        TIdMappedPortUDP mapper;
        mapper.SetThreadedEvent(true);
        mapper.SetMappedHost("both.test");
        mapper.SetMappedPort(v4.LocalPort());
        mapper.Bindings().Add().SetIP("127.0.0.1");
        mapper.Bindings()[0].SetPort(0);
        ASSERT_NO_THROW(mapper.SetActive(true));
        // Only the socket of the first address is read. A request sent to the other one would
        // leave it without a datagram, and the exchange fails there.
        ExpectUdpRelay("127.0.0.1", AddressOf("127.0.0.1", mapper.Bindings()[0].Port()), ipv6First ? v6 : v4,
                       ipv6First ? "IPv6 first" : "IPv4 first");
        mapper.SetActive(false);
    }
}

// What a binding cannot take fails the activation with the bind message,
// naming the binding as it was given, and leaves nothing listening.
TEST_F(IPv6, AnAddressABindingCannotTakeFailsTheActivation) {
    // The texts fail for different reasons: a doubled ::, unpaired or nested brackets, an unknown
    // interface, a name in place of an address, blanks around it, a digit that is not hex, and a
    // port included.
    for (const bool udp : {false, true})
        for (const char* address : {"1::2::3", "[::1", "::1]", "[[::1]]", "fe80::1%no-such-interface", "localhost",
                                    " ::1", "::1 ", "::g", "[::1]:80"}) {
            TIdMappedPortTCP tcp;
            TIdMappedPortUDP udpMapper;
            TIdSocketHandles& bindings = udp ? udpMapper.Bindings() : tcp.Bindings();
            // A good binding comes before the bad one, so the mapper has one it could already have
            // opened when the other fails; the last check of the loop wants that socket released.
            bindings.Add().SetIP("::1");
            bindings[0].SetPort(0);
            bindings.Add().SetIP(address);
            bindings[1].SetPort(4000);
            try {
                if (udp)
                    udpMapper.SetActive(true);
                else
                    tcp.SetActive(true);
                // Reached only if the activation did not throw. An exception of another type is
                // not caught here and fails the test through the framework.
                ADD_FAILURE() << address << " was bound";
            } catch (const EIdCouldNotBindSocket& e) {
                EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.") << address;
                EXPECT_NE(e.Binding().find(address), std::string::npos) << e.Binding();
                // The message above is the general bind text; that the address could not be read
                // is told by Reason() alone.
                EXPECT_EQ(e.Reason(), "Not an IP address") << address;
            }
            EXPECT_FALSE(udp ? udpMapper.Active() : tcp.Active()) << address;
            EXPECT_FALSE(bindings[0].HandleAllocated()) << address;
        }
}

// A link-local binding and mapped host with their interface: the scope goes
// with the address to the system and back into the text. Needs a link-local
// address on the loopback interface, which only a network namespace of the
// test's own has (CTest's LinkLocalInANamespace); skipped elsewhere.
TEST_F(IPv6, ALinkLocalAddressWithItsScope) {
    std::string local;
#ifdef __linux__
    // Looks for an address such as fe80::1%lo, starting with fe80: and ending in %lo. The size is
    // tested before substr because size() - 3 would wrap around for a shorter text. If several
    // match, the last one is used.
    for (const std::string& address : platform::LocalIPv6Addresses())
        if (address.rfind("fe80:", 0) == 0 && address.size() > 3 && address.substr(address.size() - 3) == "%lo")
            local = address;
#endif
    if (local.empty())
        GTEST_SKIP() << "no link-local address on the loopback interface";
    // The eventDriven flag reaches the TCP mapper alone, so the two UDP turns are set up alike.
    for (const bool udp : {false, true})
        for (const bool eventDriven : {false, true}) {
            const std::string name = std::string(udp ? "UDP" : "TCP") + (eventDriven ? " (event loops)" : "");
            TSeen seen;
            TIdMappedPortTCP tcp;
            TIdMappedPortUDP udpMapper;
            std::mutex lock;
            std::string udpPeer;
            // Backend, binding and client all use the same link-local address and are told apart
            // by their ports.
            TTestSocket backend = udp ? UdpSocketOn(AddressOf(local)) : ListenOn(AddressOf(local));
            TIdSocketHandles& bindings = udp ? udpMapper.Bindings() : tcp.Bindings();
            bindings.Add().SetIP(local);
            bindings[0].SetPort(0);
            if (udp) {
                udpMapper.SetThreadedEvent(true);
                udpMapper.SetOnUDPRead([&](TIdUDPListenerThread&, const TIdBytes&, TIdSocketHandle& binding) {
                    std::lock_guard guard(lock);
                    udpPeer = binding.PeerIP();
                });
                udpMapper.SetMappedHost(local);
                udpMapper.SetMappedPort(backend.LocalPort());
                ASSERT_NO_THROW(udpMapper.SetActive(true)) << name;
                ExpectUdpRelay(local, AddressOf(local, bindings[0].Port()), backend, name);
                udpMapper.SetActive(false);
                std::lock_guard guard(lock);
                // Compared with the scope included, so a peer reported as a bare fe80:: address
                // without %lo fails.
                EXPECT_EQ(udpPeer, local) << name;
            } else {
                tcp.SetEventDriven(eventDriven);
                Watch(tcp, seen);
                tcp.SetMappedHost(local);
                tcp.SetMappedPort(backend.LocalPort());
                ASSERT_NO_THROW(tcp.SetActive(true)) << name;
                ExpectTcpRelay(AddressOf(local, bindings[0].Port()), backend, name);
                tcp.SetActive(false);
                EXPECT_EQ(seen.PeersSeen(), std::vector<std::string>{local}) << name;
            }
        }
}

// The text forms of an address: read with or without brackets and with a
// scope; printed as the system prints it.
TEST(AddressText, ParsedAndPrinted) {
    const struct {
        const char* Text;
        bool Valid;
        bool IPv6;
        // Null where the printed form is not compared: for refused texts, and for fe80::1%1, where
        // the scope may be printed as an interface name that depends on the machine.
        const char* Printed;
    } cases[] = {
        {"127.0.0.1", true, false, "127.0.0.1"},
        {"0.0.0.0", true, false, "0.0.0.0"},
        {"::", true, true, "::"},
        {"::1", true, true, "::1"},
        {"[::1]", true, true, "::1"},
        {"2001:DB8:0:0:0:0:0:5", true, true, "2001:db8::5"},
        {"::ffff:10.0.0.1", true, true, "::ffff:10.0.0.1"},
        {"fe80::1%1", true, true, nullptr},
        {"", false, false, nullptr},
        {"localhost", false, false, nullptr},
        {"1.2.3", false, false, nullptr},
        {"1::2::3", false, false, nullptr},
        {"[::1", false, false, nullptr},
        {"fe80::1%", false, false, nullptr},
        {"fe80::1%no-such-interface", false, false, nullptr},
    };
    for (const auto& c : cases) {
        platform::TSocketAddress address;
        ASSERT_EQ(platform::ParseIPAddress(c.Text, address), c.Valid) << c.Text;
        if (!c.Valid)
            continue;
        EXPECT_EQ(address.IPv6, c.IPv6) << c.Text;
        if (c.Printed) {
            EXPECT_EQ(platform::FormatAddress(address), c.Printed) << c.Text;
        }
    }
    platform::TSocketAddress scoped;
    ASSERT_TRUE(platform::ParseIPAddress("fe80::1%1", scoped));
    // A numeric scope is taken as the interface index itself, so %1 becomes 1.
    EXPECT_EQ(scoped.ScopeId, 1u);
    if (!LoopbackScope().empty()) {
        ASSERT_TRUE(platform::ParseIPAddress("fe80::1" + LoopbackScope(), scoped));
        // A scope given by name is stored as an index and has to come back as the name, not as a
        // number.
        EXPECT_EQ(platform::FormatAddress(scoped), "fe80::1%lo");
    }
    // An IPv6 address needs brackets before a port, since ::1:80 would itself read as an address.
    // One already in brackets gets no second pair, and IPv4 addresses and host names stay as they
    // are.
    EXPECT_EQ(AddressAndPort("::1", 80), "[::1]:80");
    EXPECT_EQ(AddressAndPort("[::1]", 80), "[::1]:80");
    EXPECT_EQ(AddressAndPort("127.0.0.1", 80), "127.0.0.1:80");
    EXPECT_EQ(AddressAndPort("host.example", 80), "host.example:80");
}

// Our own IPv4 printing gives the system's text for every width of every
// byte.
TEST(AddressText, IPv4PrintedAsTheSystemPrintsIt) {
    // Holds the edges of one, two and three digits, and values with a zero inside, such as 100 and
    // 109, where a dropped digit would show. Four positions of 12 values make 20736 addresses.
    const unsigned char bytes[] = {0, 1, 9, 10, 42, 99, 100, 109, 110, 199, 200, 255};
    for (const unsigned char a : bytes)
        for (const unsigned char b : bytes)
            for (const unsigned char c : bytes)
                for (const unsigned char d : bytes) {
                    const unsigned char address[4] = {a, b, c, d};
                    std::uint32_t value = 0;
                    std::memcpy(&value, address, sizeof value);
                    in_addr system{};
                    std::memcpy(&system, address, sizeof address);
                    char expected[INET_ADDRSTRLEN] = {};
                    ASSERT_NE(inet_ntop(AF_INET, &system, expected, sizeof expected), nullptr);
                    ASSERT_EQ(platform::FormatIPv4(value), expected);
                }
}

} // namespace
