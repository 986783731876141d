#pragma once
// Whether this machine has a GL device that draws in hardware. Without one the webview's GL
// compositing runs on Mesa's software renderer, which costs the web process several cores for
// what drawing on the CPU does with a fraction of one; the shell then draws without GL.

#include <string_view>

namespace velmora::platform::webview {

// An EGL device, by its extension list, is hardware unless it is Mesa's software device.
bool hardware_device(std::string_view device_extensions);

// Some EGL device of the machine is hardware. False when EGL lists no device or cannot list
// devices at all: GL compositing would then have nothing better than a software renderer.
bool hardware_gl_available();

}  // namespace velmora::platform::webview
