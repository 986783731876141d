/*
 * Converts pointer images into RGBA cursor shapes and computes a text key for a shape. One entry
 * point decodes monochrome, color and masked-color buffers; the other works out the pixels from
 * the same cursor drawn over black and over white. Both sort pixels into colored, transparent and
 * inverting, then call finish_shape. That step draws inverting pixels, which RGBA cannot express,
 * as black with a white outline, and shrinks shapes that are too large.
 */
#include "engine/cursor/shape.hpp"

#include <algorithm>
#include <cstdio>

namespace velmora::cursor {
namespace {

constexpr std::uint32_t kMaxPointerWidth = 256;
// Twice the width limit, because a monochrome image stacks two masks: 256 by 512 yields a 256 by
// 256 cursor.
constexpr std::uint32_t kMaxPointerHeight = 512;

// The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
bool bit_at(std::span<const std::uint8_t> bytes, std::size_t row_start, std::uint32_t x) {
    return ((bytes[row_start + x / 8] >> (7 - x % 8)) & 1) != 0;
}

// Handles only the lower bound; finish_shape clamps the hotspot to the far edges.
std::uint32_t non_negative(std::int32_t v) { return v < 0 ? 0u : static_cast<std::uint32_t>(v); }

}  // namespace

std::optional<Shape> shape_from_pointer(std::uint32_t type, std::uint32_t width, std::uint32_t height,
                                        std::uint32_t pitch, std::int32_t hotspot_x, std::int32_t hotspot_y,
                                        std::span<const std::uint8_t> bytes) {
    if (width < 1 || width > kMaxPointerWidth || height < 1 || height > kMaxPointerHeight) return std::nullopt;
    if (type != kPointerMonochrome && type != kPointerColor && type != kPointerMaskedColor) return std::nullopt;
    const std::uint32_t hx = non_negative(hotspot_x), hy = non_negative(hotspot_y);

    std::vector<ShapePixel> pixels;
    if (type == kPointerMonochrome) {
        // The AND mask fills the first half and the XOR mask the second. At 32 by 64 with pitch 4
        // there are 32 rows, the XOR mask starts at byte 128, and 256 bytes are needed.
        const std::uint32_t rows = height / 2;
        // The pitch must cover a row's bits too, or the last row would be read past the buffer.
        if (height < 2 || pitch < (width + 7) / 8 ||
            bytes.size() < static_cast<std::uint64_t>(pitch) * rows * 2)
            return std::nullopt;
        pixels.resize(static_cast<std::size_t>(width) * rows);
        for (std::uint32_t y = 0; y < rows; ++y) {
            const std::size_t and_row = static_cast<std::size_t>(y) * pitch;
            const std::size_t xor_row = static_cast<std::size_t>(y + rows) * pitch;
            for (std::uint32_t x = 0; x < width; ++x) {
                const bool a = bit_at(bytes, and_row, x), o = bit_at(bytes, xor_row, x);
                ShapePixel& p = pixels[static_cast<std::size_t>(y) * width + x];
                // AND 0 gives an opaque pixel, white if XOR is 1 and black if it is 0. AND 1 keeps
                // the screen: XOR 1 inverts it, XOR 0 leaves it alone.
                if (!a) {
                    const std::uint8_t v = o ? 255 : 0;
                    p = {ShapePixel::color, v, v, v, 255};
                } else {
                    p.kind = o ? ShapePixel::invert : ShapePixel::transparent;
                }
            }
        }
        return finish_shape(width, rows, hx, hy, pixels);
    }

    // The last row needs only its pixels, not a full pitch: 32 by 32 with pitch 256 requires 31 *
    // 256 + 128 = 8064 bytes. The 64-bit arithmetic matters because pitch has no upper limit and
    // the product could wrap in 32 bits.
    if (bytes.size() < static_cast<std::uint64_t>(height - 1) * pitch + static_cast<std::uint64_t>(width) * 4)
        return std::nullopt;
    pixels.resize(static_cast<std::size_t>(width) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = bytes.data() + static_cast<std::size_t>(y) * pitch;
        for (std::uint32_t x = 0; x < width; ++x) {
            // Source bytes are in B, G, R, A order, while ShapePixel takes r, g, b, a.
            const std::uint8_t b = row[x * 4], g = row[x * 4 + 1], r = row[x * 4 + 2], a = row[x * 4 + 3];
            ShapePixel& p = pixels[static_cast<std::size_t>(y) * width + x];
            if (type == kPointerColor) {
                p = {ShapePixel::color, r, g, b, a};
            } else if (a == 0) {
                p = {ShapePixel::color, r, g, b, 255};
            } else {
                p.kind = (r | g | b) != 0 ? ShapePixel::invert : ShapePixel::transparent;
            }
        }
    }
    return finish_shape(width, height, hx, hy, pixels);
}

std::optional<Shape> shape_from_gdi(std::uint32_t width, std::uint32_t height, std::int32_t hotspot_x,
                                    std::int32_t hotspot_y, std::span<const std::uint8_t> over_black,
                                    std::span<const std::uint8_t> over_white) {
    if (width == 0 || height == 0) return std::nullopt;
    // Four bytes per pixel with no row padding, so 32 by 32 needs 4096 bytes in each image.
    const std::uint64_t need = static_cast<std::uint64_t>(width) * height * 4;
    if (over_black.size() < need || over_white.size() < need) return std::nullopt;
    std::vector<ShapePixel> pixels(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        const std::uint8_t* k = over_black.data() + i * 4;
        const std::uint8_t* w = over_white.data() + i * 4;
        const int sb = k[0] + k[1] + k[2], sw = w[0] + w[1] + w[2];
        ShapePixel& p = pixels[i];
        // An ordinary pixel is never darker over white than over black, so a clear drop means
        // inversion: a full one gives sb = 765 and sw = 0. The margin of 96 keeps small
        // differences from counting.
        if (sw + 96 < sb) {
            // Only the kind matters here; finish_shape ignores the color of inverting and
            // transparent pixels.
            p.kind = ShapePixel::invert;
        } else if (sw - sb == 765) {
            p.kind = ShapePixel::transparent;
        } else {
            // The background shows through by t, averaged over the three channels, so opacity is
            // 255 - t. Sums of 300 and 681 give t = 127 and alpha 128.
            const int t = std::max(0, (sw - sb) / 3);
            const int alpha = 255 - t;  // t stays at most 254 here
            auto channel = [&](int over_black_value) {
                // Over black a channel holds color * alpha / 255, so this divides alpha back out,
                // adding about half of alpha to round. A value of 100 with alpha 128 gives (25500
                // + 127 - 63) / 128 = 199. The cap absorbs overshoot at low alpha.
                return static_cast<std::uint8_t>(std::min(255, (over_black_value * 255 + 127 - t / 2) / alpha));
            };
            p = {ShapePixel::color, channel(k[2]), channel(k[1]), channel(k[0]), static_cast<std::uint8_t>(alpha)};
        }
    }
    return finish_shape(width, height, non_negative(hotspot_x), non_negative(hotspot_y), pixels);
}

Shape finish_shape(std::uint32_t width, std::uint32_t height, std::uint32_t hotspot_x, std::uint32_t hotspot_y,
                   std::span<const ShapePixel> pixels) {
    const std::size_t count = static_cast<std::size_t>(width) * height;
    // Starts fully transparent, so transparent pixels and any missing from a short span need no
    // write.
    std::vector<std::uint8_t> rgba(count * 4, 0);
    for (std::size_t i = 0; i < count && i < pixels.size(); ++i) {
        const ShapePixel& p = pixels[i];
        std::uint8_t* o = rgba.data() + i * 4;
        if (p.kind == ShapePixel::color) {
            o[0] = p.r, o[1] = p.g, o[2] = p.b, o[3] = p.a;
        } else if (p.kind == ShapePixel::invert) {
            o[0] = o[1] = o[2] = 0, o[3] = 255;
        }
    }
    auto is_invert = [&](std::uint32_t x, std::uint32_t y) {
        const std::size_t i = static_cast<std::size_t>(y) * width + x;
        return i < pixels.size() && pixels[i].kind == ShapePixel::invert;
    };
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            // Only transparent pixels can become outline; colored ones keep their color even
            // beside an inverting pixel.
            if (i < pixels.size() && pixels[i].kind != ShapePixel::transparent) continue;
            bool near_invert = false;
            // Searches the 3 by 3 neighborhood, cut off at the image edges. It tests the pixel
            // kinds rather than rgba, so outline already painted does not spread and stays one
            // pixel wide.
            for (std::uint32_t ny = y == 0 ? 0 : y - 1; ny <= std::min(height - 1, y + 1) && !near_invert; ++ny)
                for (std::uint32_t nx = x == 0 ? 0 : x - 1; nx <= std::min(width - 1, x + 1); ++nx)
                    if (is_invert(nx, ny)) {
                        near_invert = true;
                        break;
                    }
            if (near_invert) std::fill_n(rgba.data() + i * 4, 4, std::uint8_t{255});
        }
    }

    Shape shape;
    if (width <= kMaxShapeSide && height <= kMaxShapeSide) {
        shape.width = width;
        shape.height = height;
        // The callers here pass nonzero sides, so width - 1 and height - 1 do not wrap.
        shape.hotspot_x = std::min(hotspot_x, width - 1);
        shape.hotspot_y = std::min(hotspot_y, height - 1);
        shape.rgba = std::move(rgba);
        return shape;
    }
    // One factor for both axes brings the longer side to about 96 and keeps the proportions: 192
    // by 96 gives 0.5, so 96 by 48. max(1u, ...) keeps a very thin shape from losing a side.
    const float g = 96.0f / static_cast<float>(std::max(width, height));
    const std::uint32_t nw = std::max(1u, static_cast<std::uint32_t>(static_cast<float>(width) * g));
    const std::uint32_t nh = std::max(1u, static_cast<std::uint32_t>(static_cast<float>(height) * g));
    shape.width = nw;
    shape.height = nh;
    shape.rgba.resize(static_cast<std::size_t>(nw) * nh * 4);
    for (std::uint32_t y = 0; y < nh; ++y) {
        // Nearest-neighbor sampling: whole pixels are copied, never blended, so transparent colors
        // do not bleed into edges. At half size, row 5 comes from row 10.
        const std::uint32_t sy = std::min(height - 1, static_cast<std::uint32_t>(std::uint64_t{y} * height / nh));
        for (std::uint32_t x = 0; x < nw; ++x) {
            const std::uint32_t sx = std::min(width - 1, static_cast<std::uint32_t>(std::uint64_t{x} * width / nw));
            std::copy_n(rgba.data() + (static_cast<std::size_t>(sy) * width + sx) * 4, 4,
                        shape.rgba.data() + (static_cast<std::size_t>(y) * nw + x) * 4);
        }
    }
    // Scaled by the same factor so it stays on the same spot, then clamped inside the smaller
    // image.
    shape.hotspot_x = std::min(static_cast<std::uint32_t>(static_cast<float>(hotspot_x) * g), nw - 1);
    shape.hotspot_y = std::min(static_cast<std::uint32_t>(static_cast<float>(hotspot_y) * g), nh - 1);
    return shape;
}

std::string shape_key(std::uint32_t width, std::uint32_t height, std::uint32_t hotspot_x, std::uint32_t hotspot_y,
                      std::span<const std::uint8_t> rgba) {
    // 64-bit FNV-1a: XOR in a byte, then multiply, wrapping modulo 2^64. It is not a cryptographic
    // hash, so distinct shapes could in principle share a key.
    std::uint64_t h = 0xcbf29ce484222325ull;
    auto mix = [&h](std::uint8_t b) {
        h ^= b;
        h *= 0x100000001b3ull;
    };
    // Size and hotspot are mixed in ahead of the pixels, so 2 by 8 and 4 by 4 images with equal
    // bytes feed in different input. Shifting out the low byte first makes the key independent of
    // the machine's byte order.
    for (std::uint32_t v : {width, height, hotspot_x, hotspot_y})
        for (int i = 0; i < 4; ++i) mix(static_cast<std::uint8_t>(v >> (8 * i)));
    for (std::uint8_t b : rgba) mix(b);
    // 16 zero-padded hex digits and the terminator.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
    return text;
}

std::string shape_key(const Shape& shape) {
    return shape_key(shape.width, shape.height, shape.hotspot_x, shape.hotspot_y, shape.rgba);
}

}  // namespace velmora::cursor
