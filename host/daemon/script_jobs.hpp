#pragma once
// The script-job step of the heartbeat answer: each signed script run is
// verified, passed over once consumed, and reported to the server as skipped
// (with the reason this PC does not run it) or started. This build has no
// script runner: a job the policy lets run is reported skipped with
// kScriptsUnavailable and consumed, never as run.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kScriptRejected = "Script run rejected: ";
inline constexpr std::string_view kScriptsUnavailable = "This Host cannot run scripts in this build";
inline constexpr std::string_view kIntegrationRunsScripts =
    "This PC's Host is run by an integration (Quessar), which runs its own scripts as tasks";
inline constexpr std::string_view kPausedOnThisPc = "Remote access is paused on this PC";
inline constexpr std::string_view kClientStopped = "Remote access to this client is stopped";
inline constexpr std::string_view kNoUnattendedScripts = "The client's policy does not allow unattended scripts";
inline constexpr std::uint64_t kJobKeyLifetime = 172800;

// The reason this PC skips a job, or none when the policy lets it run.
std::optional<std::string_view> script_skip_reason(bool embedded, bool paused, const security::Policy& policy);

// `jobs` is the answer's array; an error (a failed save) ends the loop.
boost::asio::awaitable<Status> handle_script_jobs(Daemon& daemon, const json::Value* jobs);

}  // namespace velmora::daemon
