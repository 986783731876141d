#pragma once
// One display of the PC as the session sees it: its name, its top-left corner
// on the virtual desktop and its size in pixels. A session's screen list holds
// them in the order in which the Viewer's screen indexes count, from 0.

#include <cstdint>
#include <string>
#include <type_traits>

#include "engine/json/codec.hpp"

namespace velmora::desktop {

struct Screen {
    std::string name;
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const Screen&, const Screen&) = default;
};

// Written as {"name", "x", "y", "width", "height"} in this order; all five are required.
constexpr auto json_schema(std::type_identity<Screen>) {
    return json::record<Screen>("struct Screen", json::field("name", &Screen::name), json::field("x", &Screen::x),
                                json::field("y", &Screen::y), json::field("width", &Screen::width),
                                json::field("height", &Screen::height));
}

}  // namespace velmora::desktop
