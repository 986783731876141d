#pragma once
// The addresses a Viewer offers for a direct path beside the relay.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::direct {

inline constexpr std::size_t kMaxAddresses = 8;
inline constexpr std::size_t kMaxAddressText = 64;

struct SocketAddress {
    enum class Family : std::uint8_t { V4, V6 };
    Family family = Family::V4;
    // Network byte order; an IPv4 address fills the first four bytes.
    std::array<std::uint8_t, 16> address{};
    std::uint16_t port = 0;
    std::uint32_t flow_label = 0;  // IPv6 only
    std::uint32_t zone = 0;        // IPv6 only: the numeric scope after "%"

    friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// Reads 1 to 8 address texts ("a.b.c.d:port" or "[v6%zone]:port", at most 64
// bytes each) into socket addresses, in order, each address once. Refuses a
// list that is empty or too long ("Invalid direct addresses") and the first
// text that does not parse (with the parse failure as cause), has port 0, or
// names an address no peer should be sent to ("Invalid direct address"):
// unspecified, broadcast, loopback or multicast, also when an IPv6 address
// carries such an IPv4 address in its mapped or compatible form. Keeps no state.
Result<std::vector<SocketAddress>> parse_addresses(std::span<const std::string> texts);

}  // namespace velmora::direct
