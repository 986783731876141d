#pragma once
// The desktop side on X servers: RandR for monitors and modes, XTest for
// input, the X screen capture for frames, each opened on the display server
// of the desktop a worker thread sits on, and the X clipboard for the
// operations thread; sound comes from the PulseAudio server's default sink.

#include <filesystem>
#include <memory>

#include "engine/desktop/desktop_shared.hpp"

namespace velmora::platform::x11 {

desktop::DesktopPlatform desktop_platform(std::shared_ptr<desktop::DesktopSwitch> desktops,
                                          desktop::OperationServices operations);

// The operations thread's services on X: the CLIPBOARD selection of the display server of the
// desktop the thread starts on, the signed-in user's Downloads area, and the technician's tools
// started from the System folder `system` (empty: the machine's), each console only where the
// desktop program doing its job is installed.
desktop::OperationServices x11_operation_services(std::shared_ptr<desktop::DesktopSwitch> desktops,
                                                  std::filesystem::path system = {});

// The desktop side as a Host session runs it: the X facilities above with x11_operation_services.
desktop::DesktopPlatform desktop_platform(std::shared_ptr<desktop::DesktopSwitch> desktops);

}  // namespace velmora::platform::x11
