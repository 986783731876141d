#pragma once
// The front-end's commands over the links other programs handed in: the waiting connect link,
// and the launch links, redeemed at the server and connected at once or after the
// technician's answer.

#include "desktop/commands/invoke.hpp"
#include "desktop/commands/shell_commands.hpp"
#include "desktop/session/viewer_runner.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kNoLongerWaiting = "This session is no longer waiting to open";

// next_connect: the waiting connect link's Host id, taken out of its slot, or null.
void install_launch_commands(Dispatcher& dispatcher, ShellServices& services);

// open_launch: the oldest queued launch redeemed; null, {"error"} or the launch object.
// confirm_launch: the technician's answer to a launch that waits, from the main window only.
void install_redemption_commands(Dispatcher& dispatcher, runtime::SessionServices& services);

}  // namespace velmora::desktop
