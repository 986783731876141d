#pragma once
// What the desktop side asks of one display server about its monitors: the
// display list, which device shows a point, the modes a device can show, and
// changes of its mode that last until they are undone (never stored as the
// system's own setting). The platform implements it; one object per thread.

#include <cstdint>
#include <string>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/desktop/display.hpp"
#include "engine/desktop/modes.hpp"

namespace velmora::desktop {

class DisplaySettings {
public:
    virtual ~DisplaySettings() = default;
    // The monitors in enumeration order, named "Screen 1", "Screen 2", ...
    virtual Result<std::vector<Display>> monitors() = 0;
    // The device showing the centre of `display` (its halves by signed integer division); "That
    // screen is no longer connected" for none.
    virtual Result<std::string> monitor_device_at(const Display& display) = 0;
    virtual Result<DisplayModes> display_modes(const std::string& device) = 0;
    // Checks (with `test`) or makes a change to `mode`: a `ChangeResult` value.
    virtual std::int32_t change_mode(const std::string& device, const DisplayMode& mode, bool test) = 0;
    // Returns the device to its own mode: a `ChangeResult` value.
    virtual std::int32_t restore_mode(const std::string& device) = 0;
};

namespace native {

// Chooses the mode for width × height, checks the change, then makes it.
Status set_resolution(DisplaySettings& settings, const std::string& device, std::uint32_t width,
                      std::uint32_t height);
Status restore_resolution(DisplaySettings& settings, const std::string& device);

}  // namespace native

}  // namespace velmora::desktop
