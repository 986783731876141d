#pragma once
// Display modes of one display device and the rules that pick the mode for a
// requested size, the sizes offered to the technician, and the texts the
// session shows about a change. Pure functions: the display thread feeds
// them what the platform's display settings list.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"

namespace velmora::desktop {

struct DisplayMode {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t bits_per_pixel = 0;
    std::uint32_t frequency = 0;    // hertz
    std::uint32_t orientation = 0;  // 0 upright, 1 quarter turn, 2 upside down, 3 three quarters

    friend bool operator==(const DisplayMode&, const DisplayMode&) = default;
};

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

// Read as {"width", "height"} or as [width, height].
constexpr auto json_schema(std::type_identity<Size>) {
    return json::record<Size>("struct Size", json::field("width", &Size::width), json::field("height", &Size::height));
}

// What a display device can show: its modes in the platform's order, its own
// (stored) size and the mode it shows now.
struct DisplayModes {
    std::string device;
    std::vector<DisplayMode> modes;
    Size own;
    DisplayMode current;
};

// At most this many modes are asked of the platform for one device.
inline constexpr std::size_t kModeLimit = 4096;
// At most this many sizes are offered.
inline constexpr std::size_t kOfferedSizes = 48;

// The outcome of a change of display settings, as the platform reports it.
enum class ChangeResult : std::int32_t {
    successful = 0,
    restart = 1,
    failed = -1,
    bad_mode = -2,
    not_updated = -3,
    bad_flags = -4,
    bad_param = -5,
    bad_dual_view = -6,
};

namespace native {

// The mode to set for width × height, or nothing when none fits (Part of the
// display thread's rules: exact match first, then the highest frequency).
std::optional<DisplayMode> choose_mode(const std::vector<DisplayMode>& modes, const DisplayMode& current,
                                       std::uint32_t width, std::uint32_t height);

// The sizes offered for the display, largest first, at most 48, the current one always among them.
std::vector<Size> offerable_modes(const std::vector<DisplayMode>& modes, const DisplayMode& current);

// The text of a result other than success; empty for success.
std::string change_result_text(std::int32_t result);

}  // namespace native

// "1920×1080".
std::string size_text(std::uint32_t width, std::uint32_t height);
std::string resolution_set_text(std::uint8_t screen, std::uint32_t was_width, std::uint32_t was_height,
                                std::uint32_t new_width, std::uint32_t new_height);
std::string resolution_restored_text(std::uint8_t screen, std::uint32_t width, std::uint32_t height);

// The display thread's reply object: "current", "own", "modes", "changed".
json::Value modes_reply(const DisplayModes& modes, bool changed);

}  // namespace velmora::desktop
