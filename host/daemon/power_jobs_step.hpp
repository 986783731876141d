#pragma once
// The scheduled-job step of the heartbeat answer: each signed job is verified,
// consumed once, held back while another job runs, acknowledged with the
// server, and then skipped with this PC's reason, reported as unrecordable, or
// recorded and handed to the job task. Also the posting of reports and
// completions to the server, each tried at most three times.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "host/daemon/daemon.hpp"
#include "host/os/session_messages.hpp"
#include "host/power_jobs/offer.hpp"
#include "host/power_jobs/windows_updates.hpp"
#include "platform/power/shutdown.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kJobRejected = "Scheduled job rejected: ";
inline constexpr std::string_view kJobNotAcknowledged = "Scheduled job not acknowledged: ";
inline constexpr std::string_view kJobsNotAllowed =
    "The client's policy does not allow restarting PCs without a session";
inline constexpr std::uint64_t kPowerJobKeyLifetime = 21600;
inline constexpr std::uint64_t kPowerJobRunning = 18000;

using RetryWait = std::function<boost::asio::awaitable<void>(std::chrono::seconds)>;

// The pause as the main loop last published it, for tasks that run beside the loop. A record
// whose last holder threw half-way is not trusted to say that access is allowed.
inline bool remote_access_paused(StatusRecord& status) {
    const auto held = status.lock();
    return held.poisoned() || held->paused;
}

// Starts the task of an accepted and recorded job: the identity copy, the job and its path.
using PowerJobStarter = std::function<void(const boost::asio::any_io_executor&, Daemon&, identity::Config,
                                           power_jobs::Offer, std::string path)>;

// What the job task works with on this PC. The shutdown layer outlives every job task.
struct PowerJobSetup {
    explicit PowerJobSetup(os::Shutdown& shutdown_layer) : shutdown(shutdown_layer) {}
    os::Shutdown& shutdown;
    std::shared_ptr<os::SessionProvider> sessions;
    std::shared_ptr<os::PromptBroker> prompts;
    std::shared_ptr<const power_jobs::InstallServices> install;
    std::function<bool()> reboot_pending;
    RetryWait wait;  // between report attempts; none: the runtime's timer
    std::function<void(std::chrono::seconds)> sleep;  // the postponement's waits; none: the thread sleeps
};

// Builds the task's services from `setup` and the daemon, and starts the task detached on the
// daemon's runtime.
PowerJobStarter power_job_starter(PowerJobSetup setup);

// `jobs` is the answer's array; an error (a failed save) ends the loop.
boost::asio::awaitable<Status> handle_power_jobs(Daemon& daemon, const json::Value* jobs,
                                                 const PowerJobStarter& start);

// One POST with its retries: at most three attempts, `wait`ing 5 s after the first failure and
// 10 s after the second; the server's answer, or the last attempt's error.
using PostOnce = std::function<boost::asio::awaitable<ApiResult<json::Value>>()>;
boost::asio::awaitable<ApiResult<json::Value>> post_three_times(PostOnce post, RetryWait wait);

// A wait on the runtime's timer.
RetryWait timer_wait();

// The job report of `power_jobs::job_report` posted to `path` + "/report".
boost::asio::awaitable<Result<json::Value>> post_job_report(identity::Config config, HttpClient client,
                                                            std::string path, std::string state,
                                                            std::optional<std::string> detail,
                                                            std::vector<std::string> installed,
                                                            std::vector<std::string> failed, RetryWait wait);

// A completion body posted to `path` + "/complete"; the outcome is not reported anywhere.
boost::asio::awaitable<void> post_completion(identity::Config config, HttpClient client, std::string path,
                                             json::Value body, RetryWait wait);

}  // namespace velmora::daemon
