#pragma once
// A screen-like test picture: gradients, flat areas and lines of small
// high-contrast glyphs, as BGRA.

#include <cstdint>
#include <random>
#include <vector>

namespace velmora::testing {

inline std::vector<std::uint8_t> screen_picture(std::uint32_t w, std::uint32_t h, std::uint32_t shift = 0) {
    std::vector<std::uint8_t> px(std::size_t{w} * h * 4);
    for (std::uint32_t y = 0; y < h; ++y)
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = px.data() + (std::size_t{y} * w + x) * 4;
            if (y < h / 3) {  // a title bar gradient
                p[0] = static_cast<std::uint8_t>(255 * x / w), p[1] = static_cast<std::uint8_t>(128 + 127 * y / h),
                p[2] = 60;
            } else if (x < w / 4) {  // a vertical gradient side panel
                p[0] = 200, p[1] = static_cast<std::uint8_t>(255 * y / h), p[2] = static_cast<std::uint8_t>(255 - 255 * y / h);
            } else {  // a white page
                p[0] = p[1] = p[2] = 250;
            }
            p[3] = 255;
        }
    // Glyphs of 6 × 9 pixels in cells of 8 × 14 across the page, 1-pixel strokes.
    std::mt19937 rng(42 + shift);
    for (std::uint32_t cy = h / 3 + 8; cy + 14 < h; cy += 14)
        for (std::uint32_t cx = w / 4 + 8 + (shift % 8); cx + 8 < w - 8; cx += 8) {
            if (rng() % 7 == 0) continue;  // a space
            const std::uint32_t pattern = rng();
            for (std::uint32_t gy = 0; gy < 9; ++gy)
                for (std::uint32_t gx = 0; gx < 6; ++gx) {
                    const bool stroke = gx == 0 ? (pattern & 1) : gy == 0 ? (pattern & 2)
                                        : gy == 4 ? (pattern & 4) : gx == 5 ? (pattern & 8)
                                        : gy == 8 ? (pattern & 16) : false;
                    if (!stroke) continue;
                    std::uint8_t* p = px.data() + (std::size_t{cy + gy} * w + cx + gx) * 4;
                    p[0] = 20, p[1] = 20, p[2] = 20;
                }
        }
    return px;
}

}  // namespace velmora::testing
