#pragma once
// What a PC on the network sees of wake-on-LAN packets: a receiver per wake port that notes
// each datagram's destination address and payload, and the datagrams a send should give.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "host/power/wake.hpp"

namespace velmora::power::test {

// A destination address (network byte order) and the payload.
using Datagrams = std::vector<std::pair<std::uint32_t, std::vector<std::uint8_t>>>;

// Made in the namespace it is to listen in.
class WakeReceiver {
public:
    explicit WakeReceiver(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
        const int on = 1;
        EXPECT_EQ(::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on), 0);
        EXPECT_EQ(::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on), 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_port = htons(port);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    }
    ~WakeReceiver() { ::close(fd_); }
    WakeReceiver(const WakeReceiver&) = delete;
    WakeReceiver& operator=(const WakeReceiver&) = delete;

    // Reads until `count` datagrams have come, or nothing more comes for two seconds.
    Datagrams take(std::size_t count) {
        Datagrams got;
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

// What one port receives of a send of `macs` to `targets`: three rounds of every address to every target.
inline Datagrams expected_datagrams(const std::vector<MacAddress>& macs, const std::vector<std::uint32_t>& targets) {
    Datagrams expected;
    for (int round = 0; round < kWakeRounds; ++round)
        for (const MacAddress& mac : macs)
            for (const std::uint32_t t : targets) {
                const auto p = magic_packet(mac);
                expected.emplace_back(t, std::vector<std::uint8_t>(p.begin(), p.end()));
            }
    return expected;
}

}  // namespace velmora::power::test
