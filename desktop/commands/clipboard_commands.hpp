#pragma once
// The commands about this PC's own clipboard: its text, replacing it with text,
// and what it holds now.

#include "desktop/commands/invoke.hpp"
#include "desktop/commands/shell_commands.hpp"

namespace velmora::desktop {

void install_clipboard_commands(Dispatcher& dispatcher, ShellServices& services);

}  // namespace velmora::desktop
