#pragma once
// The script-job step of the heartbeat answer: each signed script run is
// verified, passed over once consumed, and reported to the server as skipped
// (with the reason this PC does not run it) or started; a started one runs in
// a task of its own, which posts its answer. At most two run at once.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/audit/event_log.hpp"
#include "engine/core/blocking.hpp"
#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"
#include "host/jobs/script_run.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kScriptRejected = "Script run rejected: ";
inline constexpr std::string_view kScriptNotStarted = "Script run not started: ";
inline constexpr std::string_view kIntegrationRunsScripts =
    "This PC's Host is run by an integration (Quessar), which runs its own scripts as tasks";
inline constexpr std::string_view kPausedOnThisPc = "Remote access is paused on this PC";
inline constexpr std::string_view kClientStopped = "Remote access to this client is stopped";
inline constexpr std::string_view kNoUnattendedScripts = "The client's policy does not allow unattended scripts";
inline constexpr std::uint64_t kJobKeyLifetime = 172800;
inline constexpr std::uint32_t kMaxRunningScripts = 2;
inline constexpr int kResultAttempts = 4;
inline constexpr std::chrono::seconds kFirstResultWait{5};

// The reason this PC skips a job, or none when the policy lets it run.
std::optional<std::string_view> script_skip_reason(bool embedded, bool paused, const security::Policy& policy);

// What a started script job's task takes with it.
struct ScriptTask {
    identity::Config config;  // whose identity posts the answer
    HttpClient client;
    jobs::VerifiedRun run;
    std::string text;
    std::string path;  // "/v1/remote/hosts/{host}/jobs/{id}"
    std::shared_ptr<std::atomic<std::uint32_t>> running;
    async::BlockingPool pool;
    audit::EventLog* log = nullptr;
    // The wait actually made for one asked (the daemon's injected time).
    std::function<std::chrono::steady_clock::duration(std::chrono::steady_clock::duration)> wait;
};

// Runs the script on the blocking pool and posts its answer to "{path}/result", up to four times
// with waits of 5, 10, 20 and 40 s after each failure; lowers the running count once, at its end.
boost::asio::awaitable<void> run_script_task(ScriptTask task);

// `jobs` is the answer's array; an error (a failed save) ends the loop.
boost::asio::awaitable<Status> handle_script_jobs(Daemon& daemon, const json::Value* jobs);

}  // namespace velmora::daemon
