#pragma once
// Mouse pointer pictures sent beside the video: every pointer form the
// capture sources deliver becomes one straight-alpha RGBA picture of at most
// 96 × 96 pixels with its hot spot, and a short key tells shapes apart.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace velmora::cursor {

inline constexpr std::uint32_t kMaxShapeSide = 96;

// Pointer shape types as the duplication source reports them.
inline constexpr std::uint32_t kPointerMonochrome = 1;
inline constexpr std::uint32_t kPointerColor = 2;
inline constexpr std::uint32_t kPointerMaskedColor = 4;

struct Shape {
    std::uint32_t width = 0;      // 1..96
    std::uint32_t height = 0;     // 1..96
    std::uint32_t hotspot_x = 0;  // below width
    std::uint32_t hotspot_y = 0;  // below height
    std::vector<std::uint8_t> rgba;  // width × height × 4, rows top to bottom, straight alpha

    friend bool operator==(const Shape&, const Shape&) = default;
};

struct ShapePixel {
    enum Kind : std::uint8_t { transparent = 0, color = 1, invert = 2 };
    Kind kind = transparent;
    std::uint8_t r = 0, g = 0, b = 0, a = 0;  // for colour pixels
};

// From a duplication pointer shape: monochrome (AND mask above XOR mask, one
// bit a pixel), colour or masked colour (4 bytes a pixel, blue green red
// alpha) rows at `pitch`. Nothing when the size, type or buffer do not fit.
std::optional<Shape> shape_from_pointer(std::uint32_t type, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t pitch, std::int32_t hotspot_x, std::int32_t hotspot_y,
                                        std::span<const std::uint8_t> bytes);

// From two renderings of the pointer, over black and over white, each
// width × height pixels of 4 bytes (blue, green, red, ignored).
std::optional<Shape> shape_from_gdi(std::uint32_t width, std::uint32_t height, std::int32_t hotspot_x,
                                    std::int32_t hotspot_y, std::span<const std::uint8_t> over_black,
                                    std::span<const std::uint8_t> over_white);

// Inverting pixels become black with a white outline; larger pictures are
// scaled down (nearest neighbour) to at most 96 on the longer side with the
// hot spot moved along. `pixels` holds width × height entries.
Shape finish_shape(std::uint32_t width, std::uint32_t height, std::uint32_t hotspot_x, std::uint32_t hotspot_y,
                   std::span<const ShapePixel> pixels);

// FNV-1a 64 over width, height, hot spot x and y (4 bytes little-endian
// each) and the RGBA bytes, as 16 lower-case hexadecimal digits.
std::string shape_key(std::uint32_t width, std::uint32_t height, std::uint32_t hotspot_x, std::uint32_t hotspot_y,
                      std::span<const std::uint8_t> rgba);
std::string shape_key(const Shape& shape);

}  // namespace velmora::cursor
