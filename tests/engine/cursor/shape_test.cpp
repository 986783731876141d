/*
 * Builds small pointer bitmaps in memory and checks the RGBA shapes made from them, the sizes and
 * buffers that are refused, and the key computed from a shape. Input rows lie pitch bytes apart,
 * and colour input is in blue, green, red order; the output is tightly packed red, green, blue,
 * alpha. A pixel that would invert the screen comes out black, and transparent pixels touching one
 * come out white. Many expectations therefore depend on a pixel's neighbours as well as on its own
 * bits.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "engine/cursor/shape.hpp"

namespace velmora::cursor {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Rgba = std::array<std::uint8_t, 4>;

// The output has no padding, so the offset follows from the width alone: in a shape 32 wide, (15,
// 4) starts at byte (4·32 + 15)·4 = 572. Nothing checks the range, so x and y must lie inside the
// shape.
Rgba pixel(const Shape& s, std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = s.rgba.data() + (static_cast<std::size_t>(y) * s.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}
constexpr Rgba kBlack{0, 0, 0, 255}, kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

// The leftmost pixel is the highest bit of its byte: x = 15 gives byte 1 and 0x80 >> 7 = 0x01.
// row_start is an offset in bytes, not a row number.
void set_bit(Bytes& b, std::size_t row_start, std::uint32_t x) { b[row_start + x / 8] |= 0x80 >> (x % 8); }

TEST(CursorShape, MonochromeIBeamShowsBlackWithAWhiteBorder) {
    // 32 × 32: AND 1 everywhere, XOR 1 along the column x = 15 from y = 4 to 27.
    const std::uint32_t w = 32, h = 64, pitch = 4;
    // The height passed in is 64 for a picture of 32 rows, because the two masks are stacked:
    // bytes 0 to 127 hold the AND bits and 128 to 255 the XOR bits.
    Bytes mask(pitch * h, 0);
    for (std::uint32_t y = 0; y < 32; ++y)
        for (std::uint32_t x = 0; x < 32; ++x) set_bit(mask, y * pitch, x);
    // Skips the 32 AND rows first, so the beam's top row, y = 4, starts at byte (32 + 4)·4 = 144.
    for (std::uint32_t y = 4; y < 28; ++y) set_bit(mask, (32 + y) * pitch, 15);
    const auto s = shape_from_pointer(kPointerMonochrome, w, h, pitch, 15, 16, mask);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, 32u);
    EXPECT_EQ(s->height, 32u);
    EXPECT_EQ(s->hotspot_x, 15u);
    EXPECT_EQ(s->hotspot_y, 16u);
    for (std::uint32_t y = 0; y < 32; ++y) {
        for (std::uint32_t x = 0; x < 32; ++x) {
            const bool beam = x == 15 && y >= 4 && y < 28;
            // The beam grown by one pixel on each side, diagonals included: the corner (14, 3) is
            // white, (13, 3) stays clear.
            const bool border = !beam && x >= 14 && x <= 16 && y >= 3 && y <= 28;
            EXPECT_EQ(pixel(*s, x, y), beam ? kBlack : border ? kWhite : kClear) << x << "," << y;
        }
    }
}

TEST(CursorShape, MonochromeTruthTable) {
    // One row of four pixels: AND 0011, XOR 0101.
    const Bytes mask = {0x30, 0x50};
    // Height 2 means one visible row: the first byte is its AND row, the second its XOR row. Four
    // pixels use the upper half of each byte, so 0x30 reads 0011 and 0x50 reads 0101.
    const auto s = shape_from_pointer(kPointerMonochrome, 4, 2, 1, 0, 0, mask);
    ASSERT_TRUE(s);
    EXPECT_EQ(pixel(*s, 0, 0), kBlack);  // AND 0, XOR 0
    EXPECT_EQ(pixel(*s, 1, 0), kWhite);  // AND 0, XOR 1
    EXPECT_EQ(pixel(*s, 2, 0), kWhite);  // transparent, next to the inverting pixel: outline
    EXPECT_EQ(pixel(*s, 3, 0), kBlack);  // AND 1, XOR 1: invert
}

TEST(CursorShape, ColourAndMaskedColour) {
    // Two pixels, pitch 12 (padding after each row), two rows.
    Bytes px(12 * 1 + 8, 0);
    const std::uint8_t a[] = {10, 20, 30, 128, 0, 0, 0, 0};
    std::copy(std::begin(a), std::end(a), px.begin());
    // The second row starts at byte 12, after four bytes of padding. Code that ignored the pitch
    // would find this colour at (1, 1), where the test expects a clear pixel.
    std::copy(std::begin(a), std::end(a), px.begin() + 12);
    const auto colour = shape_from_pointer(kPointerColor, 2, 2, 12, 1, 1, px);
    ASSERT_TRUE(colour);
    EXPECT_EQ(pixel(*colour, 0, 0), (Rgba{30, 20, 10, 128}));
    EXPECT_EQ(pixel(*colour, 1, 1), kClear);

    // Here the fourth byte chooses a mode: 0 copies the colour and 255 combines it with the screen
    // by XOR. XOR with black changes nothing, hence transparent, while the 5 in the third pixel
    // makes it an inverting one. The last pixel also touches the invert but stays black, as the
    // outline covers only transparent pixels.
    const std::uint8_t m[] = {10, 20, 30, 0, 0, 0, 0, 255, 5, 0, 0, 255, 0, 0, 0, 0};
    const auto masked = shape_from_pointer(kPointerMaskedColor, 4, 1, 16, 0, 0, m);
    ASSERT_TRUE(masked);
    EXPECT_EQ(pixel(*masked, 0, 0), (Rgba{30, 20, 10, 255}));  // alpha 0: opaque colour
    EXPECT_EQ(pixel(*masked, 1, 0), kWhite);                   // alpha set, black: transparent beside an invert
    EXPECT_EQ(pixel(*masked, 2, 0), kBlack);                   // alpha set, colour: invert
    EXPECT_EQ(pixel(*masked, 3, 0), (Rgba{0, 0, 0, 255}));     // alpha 0, black: opaque black
}

TEST(CursorShape, RefusedSizesAndBuffers) {
    // Far larger than the cases using it need, so those refusals come from the dimensions or the
    // type and not from a short buffer.
    const Bytes big(256 * 1024, 0);
    EXPECT_FALSE(shape_from_pointer(kPointerMonochrome, 32, 1, 4, 0, 0, big));  // height 1
    // One above the width of 256 that the scaling test below has accepted.
    EXPECT_FALSE(shape_from_pointer(kPointerColor, 257, 4, 1028, 0, 0, big));
    EXPECT_FALSE(shape_from_pointer(kPointerColor, 4, 513, 16, 0, 0, big));
    EXPECT_FALSE(shape_from_pointer(kPointerColor, 0, 4, 16, 0, 0, big));
    // The same size and pitch succeed as a colour pointer two lines further down, so the type
    // alone causes this refusal.
    EXPECT_FALSE(shape_from_pointer(3, 4, 4, 16, 0, 0, big));
    // Four rows of 16 bytes need 64: 63 are refused here and exactly 64 accepted on the next line.
    EXPECT_FALSE(shape_from_pointer(kPointerColor, 4, 4, 16, 0, 0, Bytes(3 * 16 + 15)));
    EXPECT_TRUE(shape_from_pointer(kPointerColor, 4, 4, 16, 0, 0, Bytes(3 * 16 + 16)));
    EXPECT_FALSE(shape_from_pointer(kPointerMonochrome, 32, 32, 4, 0, 0, Bytes(4 * 32 - 1)));
    // A pitch narrower than the row's bits would read past the buffer.
    EXPECT_FALSE(shape_from_pointer(kPointerMonochrome, 32, 2, 3, 0, 0, Bytes(6)));
    EXPECT_FALSE(shape_from_gdi(0, 4, 0, 0, big, big));
    // A 4 × 4 rendering needs 64 bytes, so a first buffer of 63 is refused although the second is
    // ample.
    EXPECT_FALSE(shape_from_gdi(4, 4, 0, 0, Bytes(63), big));
}

TEST(CursorShape, NegativeHotspotsBecomeZeroAndLargeOnesAreClamped) {
    const Bytes px(16, 255);
    const auto s = shape_from_pointer(kPointerColor, 2, 2, 8, -3, 9, px);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->hotspot_x, 0u);
    // The largest row index of a shape two pixels high; 9 would point outside the picture.
    EXPECT_EQ(s->hotspot_y, 1u);
}

TEST(CursorShape, LargeShapesAreScaledWithTheirHotspot) {
    // The first four values are the source size and hotspot, the last four the size and hotspot
    // expected after scaling.
    struct Case {
        std::uint32_t w, h, hx, hy, nw, nh, nhx, nhy;
    };
    // The longer side becomes 96 and the rest follows in proportion, rounded down. For 256 × 32
    // the height is 32·96/256 = 12, and the hotspot 200·96/256 = 75 and 31·12/32 = 11. For 200 × 1
    // the height would round to 0, so it is held at 1.
    for (const Case& c : {Case{128, 128, 64, 64, 96, 96, 48, 48}, Case{256, 32, 200, 31, 96, 12, 75, 11},
                          Case{200, 1, 199, 0, 96, 1, 95, 0}}) {
        Bytes px(static_cast<std::size_t>(c.w) * c.h * 4);
        for (std::uint32_t y = 0; y < c.h; ++y)
            for (std::uint32_t x = 0; x < c.w; ++x) {
                std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * c.w + x) * 4;
                // Each pixel carries its own coordinates, x in blue and y in green, so an output
                // pixel tells which source pixel it was taken from. No source is wider than 256,
                // so x fits in a byte.
                p[0] = static_cast<std::uint8_t>(x), p[1] = static_cast<std::uint8_t>(y), p[2] = 7, p[3] = 255;
            }
        const auto s = shape_from_pointer(kPointerColor, c.w, c.h, c.w * 4, static_cast<std::int32_t>(c.hx),
                                          static_cast<std::int32_t>(c.hy), px);
        ASSERT_TRUE(s);
        EXPECT_EQ(s->width, c.nw);
        EXPECT_EQ(s->height, c.nh);
        EXPECT_EQ(s->hotspot_x, c.nhx);
        EXPECT_EQ(s->hotspot_y, c.nhy);
        ASSERT_EQ(s->rgba.size(), std::size_t{c.nw} * c.nh * 4);
        // Nearest neighbour: output (x, y) shows source (x·w/nw, y·h/nh).
        const std::uint32_t x = c.nw - 1, y = c.nh - 1;
        // The far corner shows rounding best: for 256 × 32, output (95, 11) must show source
        // (95·256/96, 11·32/12) = (253, 29).
        EXPECT_EQ(pixel(*s, x, y), (Rgba{7, static_cast<std::uint8_t>(y * c.h / c.nh),
                                        static_cast<std::uint8_t>(x * c.w / c.nw), 255}));
    }
}

TEST(CursorShape, GdiRenderingsGiveAlphaAndInversion) {
    // Pixel order blue, green, red, ignored.
    const Bytes black = {10, 10, 10, 0, 0, 0, 0, 0, 255, 255, 255, 0, 0, 0, 100, 0};
    // The same four pixels drawn over white. In the last one each channel is 127 brighter here
    // than over black (127 − 0, 127 − 0, 227 − 100), which leaves an alpha of 255 − 127 = 128.
    const Bytes white = {10, 10, 10, 0, 255, 255, 255, 0, 0, 0, 0, 0, 127, 127, 227, 0};
    const auto s = shape_from_gdi(4, 1, 0, 0, black, white);
    ASSERT_TRUE(s);
    EXPECT_EQ(pixel(*s, 0, 0), (Rgba{10, 10, 10, 255}));  // same over both: opaque
    EXPECT_EQ(pixel(*s, 2, 0), kBlack);                   // white over black, black over white: invert
    EXPECT_EQ(pixel(*s, 1, 0), kWhite);                   // transparent, outlined beside the invert
    // Half transparent red: Sb = 100, Sw = 481, t = 127, alpha 128, red = (100·255 + 127 − 63) / 128 = 199.
    EXPECT_EQ(pixel(*s, 3, 0), (Rgba{199, 0, 0, 128}));

    const Bytes clear_black = {0, 0, 0, 0}, clear_white = {255, 255, 255, 0};
    const auto t = shape_from_gdi(1, 1, 0, 0, clear_black, clear_white);
    ASSERT_TRUE(t);
    // With no inverting pixel beside it, a transparent pixel gets no outline and stays clear.
    EXPECT_EQ(pixel(*t, 0, 0), kClear);
}

TEST(CursorShape, KeyCoversGeometryAndPixels) {
    const Bytes px(4 * 4, 9);
    // Sixteen digits even for an empty picture.
    EXPECT_EQ(shape_key(0, 0, 0, 0, {}).size(), 16u);
    const std::string a = shape_key(2, 2, 0, 0, px);
    EXPECT_EQ(a, shape_key(2, 2, 0, 0, px));
    EXPECT_NE(a, shape_key(2, 2, 1, 0, px));
    EXPECT_NE(a, shape_key(2, 2, 0, 1, px));
    // Swapping the hotspot's coordinates must change the key, so a key that merely added them up
    // would fail.
    EXPECT_NE(shape_key(2, 2, 1, 0, px), shape_key(2, 2, 0, 1, px));
    Bytes other = px;
    // Alters the last byte of the picture, which would go unnoticed if the key stopped short of
    // the end.
    other[15] = 8;
    EXPECT_NE(a, shape_key(2, 2, 0, 0, other));
    // Computed by hand: width 1, height 1, hotspot 0, 0 then the bytes 01 02 03 04.
    std::uint64_t h = 0xcbf29ce484222325ull;
    // The four numbers enter as 32-bit values, lowest byte first, ahead of the pixels. The
    // multiplication is meant to overflow: unsigned arithmetic wraps modulo 2^64.
    for (std::uint8_t b : {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}) {
        h ^= b;
        h *= 0x100000001b3ull;
    }
    // Sixteen digits and the terminating zero; the format pads with leading zeros so that the
    // length is fixed.
    char want[17];
    std::snprintf(want, sizeof want, "%016llx", static_cast<unsigned long long>(h));
    Shape s{1, 1, 0, 0, {1, 2, 3, 4}};
    // The overload that takes a Shape must give the key computed from the same fields passed one
    // by one.
    EXPECT_EQ(shape_key(s), want);
}

}  // namespace
}  // namespace velmora::cursor
