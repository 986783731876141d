#pragma once
// The chat commands: opening a session's chat window, reading its conversation and sending a
// message to the person at the other PC.

#include "desktop/chat/chat_window.hpp"
#include "desktop/commands/invoke.hpp"

namespace velmora::desktop {

void install_chat_commands(Dispatcher& dispatcher, const chat::ChatServices& chat, WindowActions& windows);

}  // namespace velmora::desktop
