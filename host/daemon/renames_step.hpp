#pragma once
// The rename step of the heartbeat answer: each signed rename order is
// verified, consumed once, acknowledged with the server (which must name the
// same new name), and then completed with this PC's reason to decline it or
// carried out on the blocking pool; a task of its own posts the completion.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"
#include "host/daemon/power_jobs_step.hpp"
#include "platform/naming/computer_naming.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kRenameRejected = "Rename order rejected: ";
inline constexpr std::string_view kRenameNotAcknowledged = "Rename order not acknowledged: ";
inline constexpr std::string_view kRenameAckDiffers = "Rename acknowledgement differs";
inline constexpr std::string_view kRenameByIntegration =
    "This PC's Host is run by an integration, which names its PCs itself";
inline constexpr std::string_view kRenamedAtRestart = "Windows uses the new name from the next restart";
inline constexpr std::string_view kRenameStoppedUnexpectedly = "The rename stopped unexpectedly";
inline constexpr std::uint64_t kRenameKeyLifetime = 691200;

// What the renames are carried out with.
struct RenameSetup {
    std::shared_ptr<os::ComputerNaming> naming;
    // The audit log of the rename; none: the daemon's.
    audit::EventLog* log = nullptr;
    RetryWait wait;  // between completion attempts; none: the runtime's timer
};

// `renames` is the answer's array; an error (a failed save) ends the loop.
boost::asio::awaitable<Status> handle_renames(Daemon& daemon, const json::Value* renames, const RenameSetup& setup);

}  // namespace velmora::daemon
