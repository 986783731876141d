/*
 * Sets pictures through the GNOME wallpaper service, for one monitor or the whole desktop, and
 * reads each back through the first monitor.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/wallpaper/wallpaper_service.hpp"

namespace velmora::os {
namespace {

// GNOME's own settings schema, on GLib's in-memory settings backend so that
// nothing of the machine's user settings changes.
TEST(GnomeWallpaper, OnePictureForEveryMonitorAndPlainKeepsIt) {
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    // GLib picks its default settings backend once, on first use, so the environment variable must
    // be set before this call.
    auto service = open_gnome_wallpaper("");
    if (!service) GTEST_SKIP() << "GNOME's background settings schema is not installed: " << service.error().chain();
    auto monitors = (*service)->monitors();
    ASSERT_TRUE(monitors);
    ASSERT_FALSE(monitors->empty());
    const std::string monitor = monitors->front();

    ASSERT_TRUE((*service)->set_wallpaper(monitor, "/pictures/lake view.jpg"));
    EXPECT_EQ(*(*service)->wallpaper(monitor), "/pictures/lake view.jpg");
    EXPECT_FALSE(*(*service)->slideshow());

    // An empty path takes the picture away, and the monitor then reads back an empty string.
    ASSERT_TRUE((*service)->set_desktop_wallpaper(""));
    EXPECT_EQ(*(*service)->wallpaper(monitor), "");
    ASSERT_TRUE((*service)->set_desktop_wallpaper("/pictures/lake view.jpg"));
    EXPECT_EQ(*(*service)->wallpaper(monitor), "/pictures/lake view.jpg");

    // An XML background counts as a slideshow, where the JPEG above did not.
    ASSERT_TRUE((*service)->set_wallpaper(monitor, "/usr/share/backgrounds/show.xml"));
    EXPECT_TRUE(*(*service)->slideshow());
}

}  // namespace
}  // namespace velmora::os
