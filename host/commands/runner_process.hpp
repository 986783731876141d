#pragma once
// The service's side of a command runner: starting it suspended in its job as
// the person at the screen with a pipe of its own, letting it run once the
// launch is confirmed, and the connection task that checks the runner, sends
// the request and relays its frames into the run's output and status.

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/commands/output_limits.hpp"
#include "engine/commands/shell.hpp"
#include "engine/core/error.hpp"
#include "host/commands/console_user.hpp"
#include "host/commands/runner_pipe.hpp"
#include "host/worker/pipes.hpp"
#include "platform/os/launch.hpp"

namespace velmora::commands {

inline constexpr std::string_view kInvalidAccount = "Invalid account";
inline constexpr std::string_view kNoSecureRandom = "No secure random source";
inline constexpr std::string_view kAlreadyResumed = "The helper was already resumed";
inline constexpr std::string_view kResumeFailed = "Windows could not resume the helper";
inline constexpr std::string_view kEndedBeforeConnect = "The helper ended before it connected";
inline constexpr std::string_view kUnexpectedClient = "Desktop pipe connected by an unexpected process";
inline constexpr auto kRunnerConnectLimit = std::chrono::seconds(15);

Error helper_ended_early_error(Error cause);
Error helper_connect_timeout_error(std::chrono::seconds limit = kRunnerConnectLimit);

// What the connection task tells the run.
struct RunnerStatus {
    mutable std::mutex failure_lock;
    std::optional<std::string> failure;
    mutable std::mutex exit_lock;
    std::optional<std::int32_t> exit_code;
    std::atomic<bool> ended{false};    // set after the exit code or the failure
    std::atomic<bool> started{false};  // the runner reported that the command runs
};

// What the service side uses of the machine; tests give their own folders.
struct RunnerPlatform {
    os::SessionProvider* sessions = nullptr;
    ipc::ProcessSession session_of;
    std::filesystem::path pipe_folder{ipc::kPipeFolder};
    std::filesystem::path program;     // empty: this process's own program
    std::filesystem::path job_parent;  // empty: this process's own cgroup
    std::chrono::steady_clock::duration connect_limit = kRunnerConnectLimit;
};

// Everything the connection needs, held until the first resume.
struct RunnerStart {
    ipc::PipeServer pipe;
    std::string account;
    std::string account_sid;
    HelperRequest request;
    std::shared_ptr<RunOutput> output;
    std::uint32_t session_id = 0;
};

class RunnerProcess {
public:
    RunnerProcess(boost::asio::any_io_executor executor, RunnerStart start, os::LaunchedProcess launched,
                  RunnerPlatform platform)
        : executor_(std::move(executor)),
          pending_(std::move(start)),
          launched_(std::move(launched)),
          status_(std::make_shared<RunnerStatus>()),
          platform_(std::move(platform)) {}

    // Once: checks that the person is still at the screen, lets the runner run and starts the
    // connection task.
    std::expected<void, RunRefusal> resume();
    // Ends the runner and everything started in its job.
    void end_job() noexcept;
    // (finished, exit code): a connection that ended without a code reads as (true, 1).
    std::pair<bool, std::int32_t> exit_status() const;
    std::optional<std::string> failure_text() const;
    bool started() const noexcept { return status_->started.load(); }
    pid_t pid() const noexcept { return static_cast<pid_t>(launched_.pid); }

private:
    boost::asio::any_io_executor executor_;
    std::optional<RunnerStart> pending_;
    os::LaunchedProcess launched_;
    std::shared_ptr<RunnerStatus> status_;
    RunnerPlatform platform_;
};

// Blocking. Starts the runner as the token's account, suspended, with a fresh pipe.
Result<RunnerProcess> start_command_runner(boost::asio::any_io_executor executor, const os::SessionToken& token,
                                           std::string_view account, Shell shell, std::string_view text,
                                           std::shared_ptr<RunOutput> output, RunnerPlatform platform);

// The connection task: it ends by itself and reports only through `status` and the output.
boost::asio::awaitable<void> serve_runner(RunnerStart start, pid_t runner, std::shared_ptr<RunnerStatus> status,
                                          ipc::ProcessSession session_of,
                                          std::chrono::steady_clock::duration connect_limit);

}  // namespace velmora::commands
