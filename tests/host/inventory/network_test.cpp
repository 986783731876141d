#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <cstdlib>

#include "host/inventory/network.hpp"
#include "support/netns.hpp"

namespace velmora::inventory {
namespace {

AdapterAddress v4(const char* text, std::uint8_t prefix = 24) {
    AdapterAddress a;
    EXPECT_EQ(inet_pton(AF_INET, text, a.bytes.data()), 1) << text;
    a.prefix = prefix;
    return a;
}
AdapterAddress v6(const char* text, std::uint8_t prefix = 64) {
    AdapterAddress a;
    a.ipv6 = true;
    EXPECT_EQ(inet_pton(AF_INET6, text, a.bytes.data()), 1) << text;
    a.prefix = prefix;
    return a;
}
Adapter ethernet(std::vector<AdapterAddress> addresses, bool up = true,
                 std::vector<std::uint8_t> mac = {0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03}) {
    return Adapter{"eth", up, kIfEthernet, std::move(mac), std::move(addresses)};
}

TEST(InventoryNetwork, Rfc5952Texts) {
    const std::pair<const char*, const char*> cases[] = {
        {"2001:db8:0:0:0:0:2:1", "2001:db8::2:1"},
        {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
        {"2001:0:0:1:0:0:0:1", "2001:0:0:1::1"},          // the longer run
        {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},    // the first of equal runs
        {"2001:DB8::AAAA", "2001:db8::aaaa"},
        {"::ffff:192.0.2.1", "::ffff:192.0.2.1"},
        {"::", "::"},
        {"1::", "1::"},
        {"fe80::1", "fe80::1"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ipv6_text(v6(in).bytes), out) << in;
}

TEST(InventoryNetwork, PrivateIpsFilterSortAndRepeat) {
    const AdapterTable table = {
        ethernet({v4("10.0.0.5"), v4("127.0.0.1"), v4("169.254.3.4"), v6("fe80::1"), v6("2001:db8::5"),
                  v4("10.0.0.5")}),
        ethernet({v4("192.168.1.9")}, false),
        Adapter{"lo", true, kIfLoopback, {}, {v4("127.0.0.1"), v6("::1"), v4("10.9.9.9")}},
        Adapter{"tun", true, kIfOther, {}, {v6("::"), v4("0.0.0.0"), v6("::ffff:10.1.1.1"), v4("172.16.0.1")}},
    };
    EXPECT_EQ(private_ips(table), (std::vector<std::string>{"10.0.0.5", "172.16.0.1", "2001:db8::5",
                                                             "::ffff:10.1.1.1"}));
}

TEST(InventoryNetwork, PrivateIpsKeepSixteen) {
    std::vector<AdapterAddress> addresses;
    for (int i = 1; i <= 20; ++i) addresses.push_back(v4(("10.0.1." + std::to_string(i)).c_str()));
    const auto ips = private_ips({ethernet(addresses)});
    ASSERT_EQ(ips.size(), 16u);
    EXPECT_EQ(ips.back(), "10.0.1.16");
}

TEST(InventoryNetwork, OnlyLinkLocalGivesNothing) {
    const AdapterTable table = {ethernet({v4("169.254.1.2"), v6("fe80::abcd")})};
    EXPECT_TRUE(private_ips(table).empty());
    EXPECT_TRUE(network_adapters(table).empty());
}

TEST(InventoryNetwork, WakeTargets) {
    const AdapterTable table = {
        ethernet({v6("2001:db8::5"), v4("10.0.0.5", 24), v4("10.0.1.5", 7), v4("10.0.2.5", 32)}),
        ethernet({v4("10.0.3.5")}, true, {0x01, 0, 0, 0, 0, 1}),  // group address
        ethernet({v4("10.0.4.5")}, true, {0, 0, 0, 0, 0, 0}),
        ethernet({v4("10.0.5.5")}, true, {1, 2, 3, 4, 5, 6, 7, 8}),
        ethernet({v4("10.0.6.5")}, false),
        Adapter{"vpn", true, kIfOther, {0x02, 0, 0, 0, 0, 1}, {v4("10.0.7.5")}},
        Adapter{"wlan", true, kIfWireless, {0x0a, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, {v4("192.168.1.7", 16)}},
    };
    EXPECT_EQ(network_adapters(table),
              (std::vector<WakeTarget>{{"AA-BB-CC-01-02-03", "10.0.0.5", 24},
                                       {"AA-BB-CC-01-02-03", "10.0.2.5", 32},
                                       {"0A-1B-2C-3D-4E-5F", "192.168.1.7", 16}}));
    std::vector<AdapterAddress> many;
    for (int i = 1; i <= 10; ++i) many.push_back(v4(("10.1.0." + std::to_string(i)).c_str()));
    EXPECT_EQ(network_adapters({ethernet(many)}).size(), 8u);
}

TEST(InventoryNetwork, ThisMachinesTableHasItsLoopback) {
    auto table = adapter_addresses();
    ASSERT_TRUE(table);
    bool loopback = false;
    for (const Adapter& a : *table) loopback = loopback || a.type == kIfLoopback;
    EXPECT_TRUE(loopback);
    for (const std::string& ip : private_ips(*table)) EXPECT_NE(ip, "127.0.0.1");
}

}  // namespace
}  // namespace velmora::inventory

namespace velmora::inventory {
namespace {

// A network namespace with a veth pair ("va" 10.77.0.1/24, "vb" 10.77.1.1/24) and addresses of
// each kind added: the real table gives the filtered, sorted lists.
TEST(InventoryNetwork, RealAdaptersInANetworkNamespace) {
    std::vector<std::string> ips;
    std::vector<WakeTarget> wake;
    bool va_first = true;
    VELMORA_IN_PRIVATE_NETWORK([&] {
        va_first = ::if_nametoindex("va") < ::if_nametoindex("vb");
        ASSERT_EQ(std::system("ip addr add 2001:db8::5/64 dev va nodad && ip addr add 169.254.7.7/16 dev vb && "
                              "ip addr add 10.0.0.9/7 dev vb && ip link add vc type veth peer name vd && "
                              "ip addr add 10.88.0.1/24 dev vc"),
                  0);
        auto table = adapter_addresses();
        ASSERT_TRUE(table);
        ips = private_ips(*table);
        wake = network_adapters(*table);
    });
    // In interface order; vc is down and gives nothing; 127.0.0.1, ::1 and link-local addresses
    // are left out; IPv4 before IPv6.
    const std::vector<std::string> va = {"10.77.0.1"}, vb = {"10.77.1.1", "10.0.0.9"};
    std::vector<std::string> expected = va_first ? va : vb;
    for (const std::string& ip : va_first ? vb : va) expected.push_back(ip);
    expected.push_back("2001:db8::5");
    EXPECT_EQ(ips, expected);
    // The prefix-7 address is no wake target.
    ASSERT_EQ(wake.size(), 2u);
    EXPECT_EQ(wake[va_first ? 0 : 1].ipv4, "10.77.0.1");
    EXPECT_EQ(wake[va_first ? 1 : 0].ipv4, "10.77.1.1");
    EXPECT_EQ(wake[0].prefix, 24);
    EXPECT_EQ(wake[1].prefix, 24);
    for (const WakeTarget& t : wake) {
        ASSERT_EQ(t.mac.size(), 17u);
        for (std::size_t i = 0; i < 17; ++i) {
            const char c = t.mac[i];
            if (i % 3 == 2) EXPECT_EQ(c, '-');
            else EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << t.mac;
        }
    }
    EXPECT_NE(wake[0].mac, wake[1].mac);
}

}  // namespace
}  // namespace velmora::inventory
