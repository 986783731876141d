// Wake-on-LAN packets as they arrive in a network namespace of the test's own.

#include "host/power/wake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "host/inventory/network.hpp"
#include "support/netns.hpp"

namespace velmora::power {
namespace {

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
    EXPECT_EQ(wake_broadcasts({}), std::vector<std::uint32_t>{ip("255.255.255.255")});
}

// One receiver per wake port that notes each datagram's destination address and payload.
class Receiver {
public:
    explicit Receiver(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
        EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    }
    ~Receiver() { ::close(fd_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    // Reads until `count` datagrams have come, or nothing more comes for two seconds.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> take(std::size_t count) {
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> got;
        while (got.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) break;
            std::vector<std::uint8_t> data(2048);
            char control[256];
            iovec iov{data.data(), data.size()};
            msghdr m{};
            m.msg_iov = &iov;
            m.msg_iovlen = 1;
            m.msg_control = control;
            m.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(fd_, &m, 0);
            if (n < 0) break;
            data.resize(static_cast<std::size_t>(n));
            std::uint32_t to = 0;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    to = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c))->ipi_addr.s_addr;
            got.emplace_back(to, std::move(data));
        }
        return got;
    }

private:
    int fd_;
};

void expect_rounds(std::size_t mac_count) {
    std::vector<MacAddress> macs;
    for (std::size_t i = 0; i < mac_count; ++i)
        macs.push_back({0x02, 0x00, 0x5e, 0x10, 0x20, static_cast<std::uint8_t>(i + 1)});
    std::vector<std::uint32_t> targets;
    std::map<std::uint16_t, std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>> got;
    Result<std::size_t> sent = fail("not run");
    VELMORA_IN_PRIVATE_NETWORK([&] {
        targets = wake_broadcasts(inventory::network_adapters());
        Receiver nine(9);
        Receiver seven(7);
        sent = send_wake_packets(macs);
        const std::size_t per_port = 3 * macs.size() * targets.size();
        got[9] = nine.take(per_port + 1);
        got[7] = seven.take(per_port + 1);
    });
    // The limited broadcast, then the directed broadcasts of va (10.77.0.1/24) and vb (10.77.1.1/24).
    ASSERT_EQ(std::set<std::uint32_t>(targets.begin(), targets.end()),
              (std::set<std::uint32_t>{ip("255.255.255.255"), ip("10.77.0.255"), ip("10.77.1.255")}));
    ASSERT_EQ(targets.front(), ip("255.255.255.255"));
    ASSERT_TRUE(sent) << sent.error().chain();
    EXPECT_EQ(*sent, 3 * macs.size() * targets.size() * 2);
    for (const std::uint16_t port : {9, 7}) {
        SCOPED_TRACE(port);
        std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>> expected;
        for (int round = 0; round < 3; ++round)
            for (const MacAddress& mac : macs)
                for (const std::uint32_t t : targets) {
                    const auto p = magic_packet(mac);
                    expected.emplace_back(t, std::vector<std::uint8_t>(p.begin(), p.end()));
                }
        EXPECT_EQ(got[port], expected);
    }
}

TEST(WakePackets, OneAddressArrivesOnBothPortsInThreeRounds) { expect_rounds(1); }
TEST(WakePackets, EightAddressesArriveOnBothPortsInThreeRounds) { expect_rounds(8); }

}  // namespace
}  // namespace velmora::power
