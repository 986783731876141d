#pragma once
// The commands that start, drive and end a Viewer session: connect_viewer, send_command,
// end_session and session_restarting.

#include "desktop/commands/invoke.hpp"
#include "desktop/session/viewer_runner.hpp"

namespace velmora::desktop {

inline constexpr std::string_view kSessionEnded = "Session has ended";
inline constexpr std::string_view kCommandTooLarge = "Command too large";
inline constexpr std::string_view kUnsupportedAction = "This Host does not support that action; update the Host";
inline constexpr std::string_view kOtherWindow = "Session belongs to a different window";

void install_session_commands(Dispatcher& dispatcher, runtime::SessionServices& services);

}  // namespace velmora::desktop
