#include "host/power/wake.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "host/inventory/network.hpp"

namespace velmora::power {
namespace {

class Socket {
public:
    Socket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

}  // namespace

std::array<std::uint8_t, kMagicPacketBytes> magic_packet(const MacAddress& mac) {
    std::array<std::uint8_t, kMagicPacketBytes> packet{};
    std::fill_n(packet.begin(), 6, 0xFF);
    for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + i * mac.size());
    return packet;
}

std::vector<std::uint32_t> wake_broadcasts(const std::vector<inventory::WakeTarget>& adapters) {
    std::vector<std::uint32_t> targets{htonl(INADDR_BROADCAST)};
    for (const inventory::WakeTarget& a : adapters) {
        in_addr address{};
        if (a.prefix > 32 || ::inet_pton(AF_INET, a.ipv4.c_str(), &address) != 1) continue;
        const std::uint32_t host_bits = a.prefix == 0 ? 0xFFFFFFFFu : (a.prefix == 32 ? 0u : 0xFFFFFFFFu >> a.prefix);
        const std::uint32_t broadcast = htonl(ntohl(address.s_addr) | host_bits);
        if (std::find(targets.begin(), targets.end(), broadcast) == targets.end()) targets.push_back(broadcast);
    }
    return targets;
}

Result<std::size_t> send_wake_packets(std::span<const MacAddress> macs,
                                      const std::vector<inventory::WakeTarget>& adapters) {
    const std::vector<std::uint32_t> targets = wake_broadcasts(adapters);
    Socket socket;
    if (socket.fd() < 0) return fail_errno("The wake-up socket could not be created");
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return fail_errno("The wake-up socket could not be bound");
    const int on = 1;
    if (::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
        return fail_errno("The wake-up socket could not broadcast");
    std::size_t sent = 0;
    for (int round = 0; round < kWakeRounds; ++round) {
        for (const MacAddress& mac : macs) {
            const auto packet = magic_packet(mac);
            for (const std::uint32_t target : targets) {
                for (const std::uint16_t port : kWakePorts) {
                    sockaddr_in to{};
                    to.sin_family = AF_INET;
                    to.sin_port = htons(port);
                    to.sin_addr.s_addr = target;
                    const ssize_t n = ::sendto(socket.fd(), packet.data(), packet.size(), 0,
                                               reinterpret_cast<const sockaddr*>(&to), sizeof to);
                    if (n == static_cast<ssize_t>(packet.size())) ++sent;
                }
            }
        }
        if (round + 1 < kWakeRounds) std::this_thread::sleep_for(kWakeRoundPause);
    }
    if (sent == 0) return fail(std::string(kNoWakePacketSent));
    return sent;
}

Result<std::size_t> send_wake_packets(std::span<const MacAddress> macs) {
    return send_wake_packets(macs, inventory::network_adapters());
}

}  // namespace velmora::power
