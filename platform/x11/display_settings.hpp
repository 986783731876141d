#pragma once
// The monitors and display modes of an X server through RandR. A monitor of
// the display list is a RandR monitor (in the server's order); a device is a
// RandR output; its modes are the output's modes at the depth of the root
// window and the rotation of its CRTC, each with its refresh rate rounded to
// whole hertz. A change sets the output's CRTC to the mode, growing the
// screen first and shrinking it after so that every CRTC fits; the mode an
// output showed before this object first changed it is its own mode, to
// which a restore returns it. Without RandR the root window is the one monitor.
//
// One object per thread; it owns its own connection to the server.

#include <memory>
#include <string>

#include "engine/desktop/display_settings.hpp"

namespace velmora::platform::x11 {

class RandrDisplays final : public desktop::DisplaySettings {
public:
    static Result<std::unique_ptr<RandrDisplays>> open(const std::string& display);
    ~RandrDisplays() override;

    Result<std::vector<desktop::Display>> monitors() override;
    Result<std::string> monitor_device_at(const desktop::Display& display) override;
    Result<desktop::DisplayModes> display_modes(const std::string& device) override;
    std::int32_t change_mode(const std::string& device, const desktop::DisplayMode& mode, bool test) override;
    std::int32_t restore_mode(const std::string& device) override;

    struct Impl;

private:
    explicit RandrDisplays(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::platform::x11
