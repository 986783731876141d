#pragma once
// The person at the PC pausing remote access, resuming it, and ending the
// running support session, as the main loop carries out the status window's
// requests between passes. A pause survives restarts through the identity;
// a session stopped here is stopped by the Host, so neither a hand-over nor a
// resume can continue it.

#include <string_view>

#include "engine/core/error.hpp"
#include "host/daemon/daemon.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kPauseRefused =
    "Another user of this PC is receiving support. Only they or an administrator can pause remote access now.";

// Each reports a refusal as the status problem text; an error is a failed identity save, which
// ends the main loop.
Status pause_remote_access(Daemon& d, const Requester& requester);
Status resume_remote_access(Daemon& d, const Requester& requester);
void end_session_on_request(Daemon& d, const Requester& requester, std::string_view session_id);

}  // namespace velmora::daemon
