#pragma once
// One signed command's console run, from its launch to its outcome: the
// process started suspended on the blocking pool, the server asked once more
// whether it may go ahead, then let run and looked at every tick until it
// exits, reaches its timeout, is stopped by the technician or the server,
// loses contact, or is cancelled on this PC. Its job is then ended, and with
// it everything the command started, and the output stream is given time to
// deliver the rest.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <string>

#include "engine/commands/command_offer.hpp"
#include "engine/commands/output_limits.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/cancel_token.hpp"
#include "host/commands/launch.hpp"
#include "host/commands/output_stream.hpp"
#include "host/commands/run_outcome.hpp"
#include "host/daemon/api_client.hpp"

namespace velmora::commands {

inline constexpr std::string_view kLaunchStopped = "The launch stopped unexpectedly";
inline constexpr std::string_view kCancelledBeforeStart = "Cancelled before it started";
inline constexpr std::string_view kNotStarted = "Not started: ";
inline constexpr std::string_view kStoppedByTechnician = "Stopped the command and everything it started";
inline constexpr std::string_view kAccessRevoked =
    "This PC's access was revoked; the command and everything it started was stopped";
inline constexpr std::string_view kLostContact = "Lost contact with the server; the command was stopped";

// What a run needs besides its offer: where its process is started.
struct RunGround {
    async::BlockingPool pool;
    LaunchCommand launch;
};

// Never fails: every problem is an outcome. `path` is the command's resource path.
boost::asio::awaitable<RunOutcome> run_command_process(std::string path, daemon::HostApi api,
                                                       const CommandOffer& offer, std::shared_ptr<RunOutput> output,
                                                       CommandTimings timings, async::CancellationToken run_token,
                                                       const RunGround& ground);

}  // namespace velmora::commands
