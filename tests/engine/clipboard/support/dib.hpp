#pragma once
// Pictures for the clipboard tests: DIBs with chosen header fields, filled so
// that every byte of palette and pixels can be told apart.

#include <cstdint>
#include <vector>

#include "engine/core/little_endian.hpp"

namespace velmora::clipboard::test {

struct DibShape {
    std::uint32_t header = 40;
    std::uint32_t width = 3;
    std::int32_t height = 2;
    std::uint16_t bits = 24;
    std::uint32_t compression = 0;
    std::uint32_t colours = 0;
};

inline std::size_t palette_entries(const DibShape& s) {
    if (s.bits <= 8) return s.colours == 0 ? (1u << s.bits) : s.colours;
    return s.colours;
}

inline std::size_t pixel_bytes(const DibShape& s) {
    const std::size_t row = (static_cast<std::size_t>(s.width) * s.bits + 31) / 32 * 4;
    return row * static_cast<std::size_t>(s.height < 0 ? -static_cast<std::int64_t>(s.height) : s.height);
}

// A DIB of the shape with exactly the colour data it needs, plus `trailing` bytes behind it.
inline std::vector<std::uint8_t> make_dib(const DibShape& s, std::size_t trailing = 0) {
    const std::size_t masks = s.header == 40 && s.compression == 3 ? 12 : 0;
    std::vector<std::uint8_t> dib(s.header + masks + 4 * palette_entries(s) + pixel_bytes(s) + trailing);
    for (std::size_t i = 0; i < dib.size(); ++i) dib[i] = static_cast<std::uint8_t>(i * 7 + 1);
    std::uint8_t* p = dib.data();
    put_le<std::uint32_t>(p, s.header);
    put_le<std::uint32_t>(p + 4, s.width);
    put_le<std::uint32_t>(p + 8, static_cast<std::uint32_t>(s.height));
    put_le<std::uint16_t>(p + 12, 1);
    put_le<std::uint16_t>(p + 14, s.bits);
    put_le<std::uint32_t>(p + 16, s.compression);
    put_le<std::uint32_t>(p + 20, 0);
    put_le<std::uint32_t>(p + 24, 2835);
    put_le<std::uint32_t>(p + 28, 2835);
    put_le<std::uint32_t>(p + 32, s.colours);
    put_le<std::uint32_t>(p + 36, 5);
    return dib;
}

}  // namespace velmora::clipboard::test
