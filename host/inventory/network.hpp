#pragma once
// The network facts of the inventory: the PC's usable unicast addresses
// ("privateIps") and the wake-on-LAN targets of its wired and wireless
// adapters ("wake"), from one adapter table read from the kernel.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/inventory/record.hpp"

namespace velmora::inventory {

// Interface types as the adapter list counts them.
inline constexpr std::uint32_t kIfEthernet = 6;
inline constexpr std::uint32_t kIfLoopback = 24;
inline constexpr std::uint32_t kIfWireless = 71;
inline constexpr std::uint32_t kIfOther = 1;

struct AdapterAddress {
    bool ipv6 = false;
    std::array<std::uint8_t, 16> bytes{};  // IPv4 in the first four
    std::uint8_t prefix = 0;
};

struct Adapter {
    std::string name;
    bool up = false;
    std::uint32_t type = kIfOther;
    std::vector<std::uint8_t> hardware;
    std::vector<AdapterAddress> unicast;
};
using AdapterTable = std::vector<Adapter>;

// This machine's adapters from getifaddrs (up and running, the link's hardware type and address,
// sysfs's wireless marks), in interface order; none when the table cannot be read.
std::optional<AdapterTable> adapter_addresses();

// IPv4 before IPv6 (each in table order), loopback, link-local and unspecified addresses left
// out, a repeat of the address before it dropped, at most 16.
std::vector<std::string> private_ips(const AdapterTable& table);
// One target per usable IPv4 address of an up Ethernet or wireless adapter with a unicast
// six-byte address; at most 8.
std::vector<WakeTarget> network_adapters(const AdapterTable& table);
// The same over this machine's table; empty when it cannot be read.
std::vector<std::string> private_ips();
std::vector<WakeTarget> network_adapters();

// Dotted decimal.
std::string ipv4_text(const std::array<std::uint8_t, 16>& bytes);
// RFC 5952: lower-case groups, the longest (first) run of two or more zero groups compressed,
// an IPv4-mapped address with its IPv4 part in dotted decimal.
std::string ipv6_text(const std::array<std::uint8_t, 16>& bytes);

}  // namespace velmora::inventory
