#include "host/commands/launch.hpp"

#include <utility>

#include "platform/os/account.hpp"

namespace velmora::commands {
namespace {

class ConsoleRun final : public RunProcess {
public:
    explicit ConsoleRun(ConsoleProcess console) : console_(std::move(console)) {}
    std::expected<void, RunRefusal> resume() override {
        if (Status s = console_.resume(); !s)
            return std::unexpected(RunRefusal{s.error().message(), std::string(kCodeSpawnFailed)});
        return {};
    }
    std::optional<std::int32_t> exit_code() override {
        auto ended = console_.process.try_wait();
        // An unreadable code leaves the process counted as running this pass.
        if (!ended || !*ended) return std::nullopt;
        return signed_exit_code(**ended);
    }
    bool output_ended() const override { return console_.output_done->load(); }
    void end_job() noexcept override { console_.end_job(); }
    bool notify() const override { return true; }

private:
    ConsoleProcess console_;
};

class RunnerRun final : public RunProcess {
public:
    explicit RunnerRun(RunnerProcess runner) : runner_(std::move(runner)) {}
    std::expected<void, RunRefusal> resume() override { return runner_.resume(); }
    std::optional<std::int32_t> exit_code() override {
        const auto [finished, code] = runner_.exit_status();
        if (!finished) return std::nullopt;
        return code;
    }
    bool output_ended() const override { return runner_.exit_status().first; }
    void end_job() noexcept override { runner_.end_job(); }
    bool notify() const override { return runner_.started(); }
    std::optional<std::string> failure_text() const override { return runner_.failure_text(); }

private:
    RunnerProcess runner_;
};

Status require_service(const LaunchGround& ground) {
    return ground.require_local_system ? ground.require_local_system() : os::require_local_system();
}

std::optional<Shell> console_shell(CommandShell shell) {
    switch (shell) {
        case CommandShell::powershell: return Shell::power_shell;
        case CommandShell::cmd: return Shell::cmd;
        case CommandShell::zsh: break;
    }
    return std::nullopt;
}

LaunchFailure spawn_failure(const Error& error) { return LaunchFailure{error.message(), std::string(kCodeSpawnFailed)}; }

}  // namespace

Launched launch_console_as_system(std::string_view text, CommandShell shell, std::shared_ptr<RunOutput> output,
                                  const LaunchGround& ground) {
    if (Status s = require_service(ground); !s) return std::unexpected(spawn_failure(s.error()));
    const std::optional<Shell> console = console_shell(shell);
    if (!console) return std::unexpected(LaunchFailure{std::string(kNoZshHere), std::string(kCodeSpawnFailed)});
    auto spawned = spawn_console_command(*console, text, std::move(output), ground.code_page, ground.job_parent);
    if (!spawned) return std::unexpected(spawn_failure(spawned.error()));
    return std::make_unique<ConsoleRun>(std::move(*spawned));
}

Launched launch_runner_for_user(boost::asio::any_io_executor executor, std::string_view text,
                                const std::optional<std::string>& account, CommandShell shell,
                                std::shared_ptr<RunOutput> output, const LaunchGround& ground) {
    if (Status s = require_service(ground); !s) return std::unexpected(spawn_failure(s.error()));
    const std::optional<Shell> console = console_shell(shell);
    if (!console) return std::unexpected(LaunchFailure{std::string(kNoZshHere), std::string(kCodeSpawnFailed)});
    if (ground.runner.sessions == nullptr)
        return std::unexpected(LaunchFailure{std::string(kPersonGone), std::string(kUserNotSignedIn)});
    const std::string named = account.value_or(std::string());
    auto token = user_run_token(*ground.runner.sessions, named);
    if (!token) return std::unexpected(LaunchFailure{token.error().message, token.error().reason_code});
    auto runner = start_command_runner(std::move(executor), *token, named, *console, text, std::move(output),
                                       ground.runner);
    if (!runner) return std::unexpected(spawn_failure(runner.error()));
    return std::make_unique<RunnerRun>(std::move(*runner));
}

LaunchCommand machine_launch(std::shared_ptr<const LaunchGround> ground) {
    return [ground = std::move(ground)](const CommandOffer& offer, std::shared_ptr<RunOutput> output,
                                        boost::asio::any_io_executor executor) -> Launched {
        if (offer.run_as == RunAs::user)
            return launch_runner_for_user(std::move(executor), offer.text, offer.account, offer.shell,
                                          std::move(output), *ground);
        return launch_console_as_system(offer.text, offer.shell, std::move(output), *ground);
    };
}

}  // namespace velmora::commands
