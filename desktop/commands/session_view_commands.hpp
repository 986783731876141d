#pragma once
// The commands with which a session window chooses the screens it shows and reports how it
// keeps up with the frames it pulls.

#include "desktop/commands/invoke.hpp"
#include "desktop/commands/shell_commands.hpp"

namespace velmora::desktop {

void install_session_view_commands(Dispatcher& dispatcher, ShellServices& services);

}  // namespace velmora::desktop
