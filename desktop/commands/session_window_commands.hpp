#pragma once
// The commands that move a session and its screens between the main window, the session's
// pop-out and screen windows, and the snapshot a window asks for when it starts to show one.

#include "desktop/commands/invoke.hpp"
#include "desktop/windows/session_box.hpp"
#include "desktop/windows/session_windows.hpp"

namespace velmora::desktop {

void install_session_window_commands(Dispatcher& dispatcher, WindowServices& services);

// The session box's minimise, restore and title commands.
void install_session_box_commands(Dispatcher& dispatcher, WindowActions& windows, session_box::BoxState& box);

}  // namespace velmora::desktop
