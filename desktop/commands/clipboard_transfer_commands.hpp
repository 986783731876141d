#pragma once
// The commands that move clipboard contents between this PC and a session's remote PC, number
// and cancel those requests, and tell what this PC's clipboard holds.

#include "desktop/clipboard_transfer/services.hpp"
#include "desktop/commands/invoke.hpp"

namespace velmora::desktop {

void install_clipboard_transfer_commands(Dispatcher& dispatcher, clipboard_transfer::ClipboardServices& services);

}  // namespace velmora::desktop
