// Wake-on-LAN packets as they arrive in a network namespace of the test's own.

#include "host/power/wake.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/inventory/network.hpp"
#include "support/netns.hpp"
#include "tests/host/power/wake_receiver.hpp"

namespace velmora::power {
namespace {

// The result is in network byte order, the same form that wake_broadcasts and the receivers use.
std::uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(::inet_pton(AF_INET, text, &a), 1);
    return a.s_addr;
}

TEST(WakePackets, MagicPacketIsSixFfsThenTheAddressSixteenTimes) {
    const MacAddress mac = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
    const auto p = magic_packet(mac);
    ASSERT_EQ(p.size(), 102u);
    for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(p[i], 0xFF);
    for (std::size_t i = 6; i < 102; ++i) EXPECT_EQ(p[i], mac[(i - 6) % 6]) << i;
}

TEST(WakePackets, BroadcastTargetsFromThePrefixesWithoutRepeats) {
    const std::vector<inventory::WakeTarget> adapters = {
        {"AA-BB-CC-DD-EE-01", "192.168.1.20", 24}, {"AA-BB-CC-DD-EE-02", "192.168.1.77", 24},
        {"AA-BB-CC-DD-EE-03", "10.1.2.3", 8},     {"AA-BB-CC-DD-EE-04", "172.16.5.4", 32},
        {"AA-BB-CC-DD-EE-05", "10.9.9.9", 0},     {"AA-BB-CC-DD-EE-06", "not an address", 24},
        {"AA-BB-CC-DD-EE-07", "10.20.30.40", 33},
    };
    EXPECT_EQ(wake_broadcasts(adapters), (std::vector<std::uint32_t>{ip("255.255.255.255"), ip("192.168.1.255"),
                                                                     ip("10.255.255.255"), ip("172.16.5.4")}));
    // Even with no adapters the limited broadcast remains.
    EXPECT_EQ(wake_broadcasts({}), std::vector<std::uint32_t>{ip("255.255.255.255")});
}

void expect_rounds(std::size_t mac_count) {
    std::vector<MacAddress> macs;
    for (std::size_t i = 0; i < mac_count; ++i)
        macs.push_back({0x02, 0x00, 0x5e, 0x10, 0x20, static_cast<std::uint8_t>(i + 1)});
    std::vector<std::uint32_t> targets;
    std::map<std::uint16_t, test::Datagrams> got;
    // Starts as a failure, so the check below cannot pass if the send never ran.
    Result<std::size_t> sent = fail("not run");
    VELMORA_IN_PRIVATE_NETWORK([&] {
        targets = wake_broadcasts(inventory::network_adapters());
        // Both receivers are bound before the send, because a datagram that arrives with no socket
        // on its port is lost.
        test::WakeReceiver nine(9);
        test::WakeReceiver seven(7);
        sent = send_wake_packets(macs);
        // Eight addresses and three targets give 3 * 8 * 3 = 72 datagrams on each port. Asking for
        // one more lets a surplus datagram show up, at the price of waiting out the receiver's
        // time limit.
        const std::size_t per_port = 3 * macs.size() * targets.size();
        got[9] = nine.take(per_port + 1);
        got[7] = seven.take(per_port + 1);
    });
    // The limited broadcast, then the directed broadcasts of va (10.77.0.1/24) and vb (10.77.1.1/24).
    ASSERT_EQ(std::set<std::uint32_t>(targets.begin(), targets.end()),
              (std::set<std::uint32_t>{ip("255.255.255.255"), ip("10.77.0.255"), ip("10.77.1.255")}));
    // The set above ignores order, so the first place is checked separately.
    ASSERT_EQ(targets.front(), ip("255.255.255.255"));
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_EQ(*sent, 3 * macs.size() * targets.size() * 2);
    for (const std::uint16_t port : {9, 7}) {
        SCOPED_TRACE(port);
        EXPECT_EQ(got[port], test::expected_datagrams(macs, targets));
    }
}

TEST(WakePackets, OneAddressArrivesOnBothPortsInThreeRounds) { expect_rounds(1); }
// Eight is the most addresses a verified wake request may carry.
TEST(WakePackets, EightAddressesArriveOnBothPortsInThreeRounds) { expect_rounds(8); }

}  // namespace
}  // namespace velmora::power
