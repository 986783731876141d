#pragma once
// Starting a signed command's process, suspended, on the blocking pool: a
// console as the service, or the command runner as the person at the PC's own
// screen. The run sees either through `RunProcess`, so it supervises both (and
// the scripted processes of its tests) alike.

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/commands/command_offer.hpp"
#include "engine/commands/output_limits.hpp"
#include "engine/commands/shell.hpp"
#include "host/commands/console_process.hpp"
#include "host/commands/console_user.hpp"
#include "host/commands/run_outcome.hpp"
#include "host/commands/runner_process.hpp"
#include "host/manage/console.hpp"

namespace velmora::commands {

inline constexpr std::string_view kNoZshHere = "This PC runs PowerShell or Command Prompt, not zsh";

// Why a process could not be started: the text for the technician and its reason code.
struct LaunchFailure {
    std::string reason;
    std::string code;
    friend bool operator==(const LaunchFailure&, const LaunchFailure&) = default;
};

// A launched command process as its run supervises it.
class RunProcess {
public:
    virtual ~RunProcess() = default;
    // Lets it run; a refusal carries its own reason code.
    virtual std::expected<void, RunRefusal> resume() = 0;
    // The exit code once the command ended (a runner's connection that ended without one: 1).
    virtual std::optional<std::int32_t> exit_code() = 0;
    // The last of its output has reached the run's buffer.
    virtual bool output_ended() const = 0;
    // Ends it and everything it started; a failure is ignored.
    virtual void end_job() noexcept = 0;
    // Whether the person at the console may be told it ran.
    virtual bool notify() const = 0;
    // Why the runner or its connection failed, if it did.
    virtual std::optional<std::string> failure_text() const { return std::nullopt; }
};

// What the launches use of the machine; tests give their own folders and checks.
struct LaunchGround {
    std::function<Status()> require_local_system;  // empty: os::require_local_system
    unsigned code_page = manage::kDefaultOemCodePage;
    std::filesystem::path job_parent;  // the console's job; empty: this process's own cgroup
    RunnerPlatform runner;
};

using Launched = std::expected<std::unique_ptr<RunProcess>, LaunchFailure>;

// Blocking. The console of the command text as the service.
Launched launch_console_as_system(std::string_view text, CommandShell shell, std::shared_ptr<RunOutput> output,
                                  const LaunchGround& ground);
// Blocking. The command runner as the person named by `account`, its console started by it.
Launched launch_runner_for_user(boost::asio::any_io_executor executor, std::string_view text,
                                const std::optional<std::string>& account, CommandShell shell,
                                std::shared_ptr<RunOutput> output, const LaunchGround& ground);

// The blocking launch of one offer, as the run starts it on the pool.
using LaunchCommand = std::function<Launched(const CommandOffer& offer, std::shared_ptr<RunOutput> output,
                                      boost::asio::any_io_executor executor)>;
// The launch by the offer's runAs: the service's console, or the runner for the person.
LaunchCommand machine_launch(std::shared_ptr<const LaunchGround> ground);

}  // namespace velmora::commands
