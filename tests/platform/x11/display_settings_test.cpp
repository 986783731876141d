// Monitors and display modes of Xorg with the dummy video driver through RandR.

#include <gtest/gtest.h>

#include "engine/desktop/display_settings.hpp"
#include "platform/x11/display_settings.hpp"
#include "tests/platform/support/daemons.hpp"
#include "tests/platform/x11/xorg_suite.hpp"

namespace velmora::platform::x11 {
namespace {

// Reads monitors and modes through RandrDisplays, changes the resolution through the engine's
// desktop::native calls on that same object, and then reads the server again to see the effect.
// Device names such as DUMMY0, looked up from a monitor's name and rectangle, tie the steps
// together. The first test ends back at 1920x1080 and the second switches its extra output off, so
// neither leaves a changed layout behind.
class RandrModes : public XorgSuite {};

TEST_F(RandrModes, ChangeAndRestoreTheResolution) {
    auto displays = RandrDisplays::open(display_);
    ASSERT_TRUE(displays) << displays.error().chain();
    auto list = (*displays)->monitors();
    ASSERT_TRUE(list);
    ASSERT_EQ(*list, (std::vector<desktop::Display>{{"Screen 1", 0, 0, 1920, 1080}}));
    auto device = (*displays)->monitor_device_at(list->front());
    ASSERT_TRUE(device) << device.error().chain();
    EXPECT_EQ(*device, "DUMMY0");
    // x = 5000 lies beyond the 1920 pixels of the only monitor, so the lookup has nothing to find.
    EXPECT_EQ((*displays)->monitor_device_at({"Screen 9", 5000, 0, 100, 100}).error().message(),
              "That screen is no longer connected");

    auto modes = (*displays)->display_modes(*device);
    ASSERT_TRUE(modes) << modes.error().chain();
    EXPECT_EQ(modes->current, (desktop::DisplayMode{1920, 1080, 32, 60, 0}));
    EXPECT_EQ(modes->own, (desktop::Size{1920, 1080}));
    const auto offered = desktop::native::offerable_modes(modes->modes, modes->current);
    EXPECT_NE(std::find(offered.begin(), offered.end(), desktop::Size{1280, 720}), offered.end());

    EXPECT_EQ(desktop::native::set_resolution(**displays, *device, 1000, 700).error().message(),
              "That screen cannot show that resolution");
    auto set = desktop::native::set_resolution(**displays, *device, 1280, 720);
    ASSERT_TRUE(set) << set.error().chain();
    EXPECT_EQ((*displays)->monitors().value(), (std::vector<desktop::Display>{{"Screen 1", 0, 0, 1280, 720}}));
    // The earlier answer predates the change, so the modes are asked for anew: current follows to
    // 1280 while own stays 1920x1080, the size that restoring returns to.
    auto changed = (*displays)->display_modes(*device);
    EXPECT_EQ(changed->current.width, 1280u);
    EXPECT_EQ(changed->own, (desktop::Size{1920, 1080}));

    auto restored = desktop::native::restore_resolution(**displays, *device);
    ASSERT_TRUE(restored) << restored.error().chain();
    EXPECT_EQ((*displays)->monitors().value(), (std::vector<desktop::Display>{{"Screen 1", 0, 0, 1920, 1080}}));
    // A device never changed is already at its own mode.
    EXPECT_TRUE(desktop::native::restore_resolution(**displays, *device));
}

TEST_F(RandrModes, ASecondOutputIsASecondMonitor) {
    ASSERT_EQ(xrandr({"--addmode", "DUMMY1", "1280x720"}), 0);
    // The left edge at 1920 is where the first screen's pixels end (0 to 1919), so the two lie
    // side by side without overlap.
    ASSERT_EQ(xrandr({"--output", "DUMMY1", "--mode", "1280x720", "--pos", "1920x0"}), 0);
    auto displays = RandrDisplays::open(display_);
    ASSERT_TRUE(displays);
    EXPECT_EQ((*displays)->monitors().value(),
              (std::vector<desktop::Display>{{"Screen 1", 0, 0, 1920, 1080}, {"Screen 2", 1920, 0, 1280, 720}}));
    EXPECT_EQ((*displays)->monitor_device_at({"Screen 2", 1920, 0, 1280, 720}).value(), "DUMMY1");
    ASSERT_EQ(xrandr({"--output", "DUMMY1", "--off"}), 0);
}

}  // namespace
}  // namespace velmora::platform::x11
