#pragma once
// The framing the dissononce test peer speaks: each message follows its length
// as 4 bytes, big-endian.

#include <array>
#include <cstdint>

namespace velmora::test {

inline std::array<std::uint8_t, 4> length_prefix(std::uint32_t n) {
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

inline std::uint32_t read_length_prefix(const std::array<std::uint8_t, 4>& p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace velmora::test
