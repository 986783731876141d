#pragma once
// Little-endian integers in byte buffers, as the binary formats lay them out.

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace velmora {

template <class T>
    requires std::is_unsigned_v<T>
constexpr void put_le(std::uint8_t* out, T value) noexcept {
    for (std::size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

template <class T>
    requires std::is_unsigned_v<T>
constexpr T get_le(const std::uint8_t* in) noexcept {
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(in[i]) << (8 * i));
    return v;
}

}  // namespace velmora
