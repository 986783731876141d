#pragma once
// openbox as the window manager of a test's X display, once it takes windows in.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/platform/support/daemons.hpp"
#include "tests/support/process.hpp"
// Xlib last: its macros clash with names above.
#include <X11/Xlib.h>

namespace velmora::testing {

inline constexpr const char* kOpenbox = "/usr/bin/openbox";

// The window property `property` of `w` as a window id, or 0.
inline Window window_property(Display* x, Window w, Atom property) {
    Atom type;
    int format;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window out = 0;
    if (XGetWindowProperty(x, w, property, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && count == 1 && format == 32) {
        out = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return out;
}

// openbox on the display `x` is connected to (named `display`), its settings in `home`, once it
// manages windows: its mark on the root comes before it takes map requests, so a probe window
// shows when it does.
inline Result<Daemon> start_openbox(Display* x, const std::string& display, const std::filesystem::path& home) {
    const Window root = DefaultRootWindow(x);
    // The window manager of an earlier test left its mark on a shared server's root.
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    XDeleteProperty(x, root, check);
    XSync(x, False);
    auto wm = Daemon::start({kOpenbox}, {"DISPLAY=" + display, "HOME=" + home.string()}, home / "openbox.log");
    if (!wm) return wm;
    if (auto s = wm->wait_until([&] { return window_property(x, root, check) != 0; }, "openbox takes the screen"); !s)
        return fail(s.error());
    const Window probe = XCreateSimpleWindow(x, root, 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(x, probe);
    XSync(x, False);
    const Atom wm_state = XInternAtom(x, "WM_STATE", False);
    auto managing = wm->wait_until(
        [&] {
            if (window_property(x, probe, wm_state) != 0) return true;
            XMapWindow(x, probe);  // a request openbox missed while starting
            XSync(x, False);
            return false;
        },
        "openbox manages windows");
    XDestroyWindow(x, probe);
    XSync(x, False);
    if (!managing) return fail(managing.error());
    return wm;
}

// A suite on its own X server (`Base`, with server_, start_error_ and display_) whose windows
// openbox manages from before the suite's own setting up. A suite deriving from it goes on only
// when this one did: `if (IsSkipped() || HasFatalFailure()) return;`.
template <class Base>
class OnOpenbox : public Base {
protected:
    void SetUp() override {
        if (!std::filesystem::exists(kOpenbox))
            GTEST_SKIP() << "openbox is needed as the window manager (scripts/packages.txt installs it)";
        ASSERT_TRUE(this->server_) << "the X server did not start: " << this->start_error_;
        x_ = XOpenDisplay(this->display_.c_str());
        ASSERT_NE(x_, nullptr);
        root_ = DefaultRootWindow(x_);
        auto wm = start_openbox(x_, this->display_, home_.path());
        ASSERT_TRUE(wm) << wm.error().chain();
        wm_.emplace(std::move(*wm));
        Base::SetUp();
    }
    void TearDown() override {
        Base::TearDown();
        wm_.reset();
        if (x_ != nullptr) XCloseDisplay(x_);
    }

    Display* x_ = nullptr;
    Window root_ = 0;
    test::TempDir home_;
    std::optional<Daemon> wm_;
};

}  // namespace velmora::testing
