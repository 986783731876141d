#pragma once
// The desktop side on X servers: RandR for monitors and modes, XTest for
// input, the X screen capture for frames, each opened on the display server
// of the desktop a worker thread sits on.

#include <memory>

#include "engine/desktop/desktop_shared.hpp"

namespace velmora::platform::x11 {

desktop::DesktopPlatform desktop_platform(std::shared_ptr<desktop::DesktopSwitch> desktops,
                                          desktop::OperationServices operations);

}  // namespace velmora::platform::x11
