// Whether a dock shows minimised windows, on an Xvfb of the tests' own: only a mapped window of
// the dock type counts, at the top level or in the frame a window manager made for it.

#include <gtest/gtest.h>

#include "platform/x11/dock_windows.hpp"
#include "tests/platform/support/xvfb_suite.hpp"
// Xlib last: its macros clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace velmora::platform {
namespace {

class DockWindows : public XvfbSuite {
protected:
    void SetUp() override {
        XvfbSuite::SetUp();
        x_ = XOpenDisplay(display_.c_str());
        ASSERT_NE(x_, nullptr);
    }
    void TearDown() override {
        if (x_ != nullptr) XCloseDisplay(x_);
    }
    // A window of `parent` (the root when 0), of the dock type when `dock`.
    Window window(bool dock, Window parent = 0) {
        const Window w = XCreateSimpleWindow(x_, parent != 0 ? parent : DefaultRootWindow(x_), 0, 0, 200, 30, 0, 0, 0);
        const Atom type = XInternAtom(x_, "_NET_WM_WINDOW_TYPE", False);
        const Atom value = XInternAtom(x_, dock ? "_NET_WM_WINDOW_TYPE_DOCK" : "_NET_WM_WINDOW_TYPE_NORMAL", False);
        XChangeProperty(x_, w, type, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
        XSync(x_, False);
        return w;
    }
    bool shown() {
        XSync(x_, False);
        auto r = x11::dock_window_shown(display_);
        EXPECT_TRUE(r) << r.error().message();
        return r && *r;
    }
    Display* x_ = nullptr;
};

TEST_F(DockWindows, OnlyAMappedDockCounts) {
    EXPECT_FALSE(shown()) << "nothing on the screen";
    const Window normal = window(false);
    XMapWindow(x_, normal);
    EXPECT_FALSE(shown()) << "an ordinary window";
    const Window dock = window(true);
    EXPECT_FALSE(shown()) << "a dock not mapped";
    XMapWindow(x_, dock);
    EXPECT_TRUE(shown());
    XUnmapWindow(x_, dock);
    EXPECT_FALSE(shown()) << "a dock taken off the screen";
    XDestroyWindow(x_, dock);
    XDestroyWindow(x_, normal);
}

TEST_F(DockWindows, ADockInAWindowManagersFrameCounts) {
    const Window frame = window(false);
    const Window dock = window(true, frame);
    XMapWindow(x_, dock);
    EXPECT_FALSE(shown()) << "a frame not mapped shows nothing";
    XMapWindow(x_, frame);
    EXPECT_TRUE(shown());
    XDestroyWindow(x_, frame);
}

TEST_F(DockWindows, ADisplayThatCannotBeOpenedIsAFailure) {
    auto r = x11::dock_window_shown(":987");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Cannot connect to the X server :987");
}

}  // namespace
}  // namespace velmora::platform
