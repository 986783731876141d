#pragma once
// The size of an X server's root window as the server has it now. Xlib's own
// copy (DisplayWidth) follows only the configuration events its connection
// reads, so it goes stale after a mode change on a connection that reads none.

#include <X11/Xlib.h>

#include <utility>

namespace velmora::platform::x11 {

inline std::pair<int, int> root_size(Display* d) {
    Window root = 0;
    int x = 0, y = 0;
    unsigned w = 0, h = 0, border = 0, depth = 0;
    XGetGeometry(d, DefaultRootWindow(d), &root, &x, &y, &w, &h, &border, &depth);
    return {static_cast<int>(w), static_cast<int>(h)};
}

}  // namespace velmora::platform::x11
