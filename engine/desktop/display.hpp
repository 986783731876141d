#pragma once
// One interactive monitor of the PC as the desktop side lists it.

#include <cstdint>
#include <string>

namespace velmora::desktop {

struct Display {
    std::string name;       // "Screen " and its 1-based position in the monitor enumeration
    std::int32_t left = 0;  // upper-left corner in physical pixels of the virtual desktop
    std::int32_t top = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;

    friend bool operator==(const Display&, const Display&) = default;
};

}  // namespace velmora::desktop
