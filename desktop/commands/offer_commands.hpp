#pragma once
// The command that offers the remote PC's copied files and folders for pasting on this PC: it
// checks the offer and hands it to the clipboard thread; the files are listed and downloaded only
// when a program here pastes them.

#include "desktop/commands/file_commands.hpp"
#include "desktop/commands/invoke.hpp"

namespace velmora::desktop {

void install_offer_commands(Dispatcher& dispatcher, FileCommandServices& services);

}  // namespace velmora::desktop
