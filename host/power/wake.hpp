#pragma once
// Wake-on-LAN for the server's signed wake requests: the magic packet of each
// MAC address broadcast over UDP to ports 9 and 7 of the limited broadcast
// address and of the directed broadcast of every usable IPv4 address of this
// PC, in three rounds. A blocking call, for the blocking pool.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "host/inventory/record.hpp"
#include "host/power/power_requests.hpp"

namespace velmora::power {

inline constexpr std::string_view kNoWakePacketSent = "No wake-up packet could be sent";
inline constexpr std::size_t kMagicPacketBytes = 102;
inline constexpr std::array<std::uint16_t, 2> kWakePorts = {9, 7};
inline constexpr int kWakeRounds = 3;
inline constexpr std::chrono::milliseconds kWakeRoundPause{100};

// Six 0xFF bytes, then the address sixteen times.
std::array<std::uint8_t, kMagicPacketBytes> magic_packet(const MacAddress& mac);

// 255.255.255.255, then each target's address with its host bits set (from its prefix), in
// order and without repeats; a target whose address cannot be read is left out. Addresses are
// in network byte order.
std::vector<std::uint32_t> wake_broadcasts(const std::vector<inventory::WakeTarget>& adapters);

// Sends every address's packet to both ports of every broadcast of `adapters`, round after
// round, 100 ms apart; single send failures are skipped. The number of datagrams sent,
// kNoWakePacketSent when none went, or the error of a socket that could not be made, bound to any
// address or switched to broadcast.
Result<std::size_t> send_wake_packets(std::span<const MacAddress> macs,
                                      const std::vector<inventory::WakeTarget>& adapters);
// The same over this PC's usable adapters (inventory::network_adapters).
Result<std::size_t> send_wake_packets(std::span<const MacAddress> macs);

}  // namespace velmora::power
