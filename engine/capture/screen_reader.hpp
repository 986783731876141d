#pragma once
// The screen as plain copies read it, without duplication: the pixels of a
// rectangle and the system pointer. platform/x11/ holds the real reader;
// tests script their own.

#include <cstdint>
#include <optional>
#include <span>

#include "engine/core/error.hpp"

namespace velmora::capture {

// The system pointer at this moment.
struct SystemCursor {
    bool showing = false;
    std::uint64_t handle = 0;  // names the current pointer shape; 0 for none
    std::int32_t x = 0;        // position on the virtual desktop
    std::int32_t y = 0;
};

inline constexpr std::uint64_t kInvalidCursorHandle = ~std::uint64_t{0};

// The pictures behind one pointer handle.
struct CursorIcon {
    std::uint32_t mask_width = 0;
    std::uint32_t mask_height = 0;  // twice the pointer's height for a pointer without colour picture
    bool has_color = false;
    std::int32_t hotspot_x = 0;
    std::int32_t hotspot_y = 0;
};

class ScreenReader {
public:
    virtual ~ScreenReader() = default;
    // Copies the rectangle at (x, y) of the virtual desktop into `out`: `height` rows of
    // width × 4 bytes (blue, green, red, unused), top first. `unavailable()` when the
    // screen cannot be read.
    virtual Status copy_screen(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height,
                               std::span<std::uint8_t> out) = 0;
    // Nothing when the pointer cannot be read.
    virtual std::optional<SystemCursor> cursor_info() = 0;
    virtual std::optional<CursorIcon> icon_info(std::uint64_t handle) = 0;
    // Draws the pointer of `handle` at (0, 0) stretched to width × height over `canvas`
    // (width × height × 4 bytes, blue, green, red, unused); false when it could not.
    virtual bool draw_cursor(std::uint64_t handle, std::uint32_t width, std::uint32_t height,
                             std::span<std::uint8_t> canvas) = 0;
};

}  // namespace velmora::capture
