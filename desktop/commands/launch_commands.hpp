#pragma once
// The front-end's commands over the links other programs handed in: the waiting connect link.

#include "desktop/commands/invoke.hpp"
#include "desktop/commands/shell_commands.hpp"

namespace velmora::desktop {

// next_connect: the waiting connect link's Host id, taken out of its slot, or null.
void install_launch_commands(Dispatcher& dispatcher, ShellServices& services);

}  // namespace velmora::desktop
