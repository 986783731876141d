#pragma once
// The Host action step of the heartbeat answer, while a live session runs:
// each signed action (Ctrl+Alt+Delete, or a restart) is verified against the
// session's grant, refused unless the technician who asked holds control,
// acknowledged with the server (which must echo it), consumed, audited,
// carried out on the blocking pool and completed.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/daemon.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kActionRejected = "Host action rejected: ";
inline constexpr std::string_view kActionWithoutControl = "The technician who asked does not have control";
inline constexpr std::string_view kActionRefused = "Host action refused: the technician who asked does not have control";
inline constexpr std::string_view kActionNotAcknowledged = "Host action not acknowledged: ";
inline constexpr std::string_view kActionAckDiffers = "Host action acknowledgement differs";
inline constexpr std::string_view kActionCancelledOrExpired = "Host action cancelled or expired";
inline constexpr std::string_view kActionNotRun = "Host action not run; Windows audit failed: ";
inline constexpr std::string_view kActionFailed = "Host action failed: ";
inline constexpr std::string_view kRestartRequested = "Restart of this PC requested; save your work";
inline constexpr std::string_view kUnknownAction = "Unknown verified action";

// How the actions are carried out; both block.
struct HostActionSetup {
    std::function<Status(const security::WindowsTarget&)> send_ctrl_alt_delete;
    std::function<Status()> request_gentle_restart;
};

// None for none, else the error's text.
std::optional<std::string> error_text(const Status& outcome);

// `actions` is the answer's array; an error (a failed save, an unknown kind) ends the loop.
boost::asio::awaitable<Status> handle_host_actions(Daemon& daemon, const json::Value* actions,
                                                   const HostActionSetup& setup);

}  // namespace velmora::daemon
