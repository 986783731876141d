#pragma once
// openbox as the window manager of a test's X display, once it takes windows in.

#include <filesystem>
#include <string>

#include "tests/platform/support/daemons.hpp"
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

}  // namespace velmora::testing
