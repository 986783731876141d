#pragma once
// Whether the desktop on an X display shows minimised windows anywhere: a taskbar, panel or
// dock is an EWMH window of type _NET_WM_WINDOW_TYPE_DOCK, mapped on the screen. A bare window
// manager (openbox alone) has none, and a window minimised there cannot be found again.

#include <string>

#include "engine/core/error.hpp"

namespace velmora::platform::x11 {

// Looks at the top-level windows of `display` (":0"; empty: DISPLAY) and at the windows a
// reparenting window manager framed, as they are now. Fails when the display cannot be opened.
Result<bool> dock_window_shown(const std::string& display);

}  // namespace velmora::platform::x11
