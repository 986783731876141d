#include "host/commands/runner_process.hpp"

#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <array>
#include <variant>

#include "engine/commands/run_as_account.hpp"
#include "engine/core/random.hpp"
#include "engine/transport/async.hpp"
#include "host/ipc/framing.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// Whether our child `pid` has ended, without reaping it: its owner still reads its code.
bool runner_ended(pid_t pid) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == pid;
}

asio::awaitable<void> watch_runner_end(pid_t pid) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (!runner_ended(pid)) {
        timer.expires_after(std::chrono::milliseconds(50));
        co_await timer.async_wait(transport::use_tuple);
    }
}

// How the connection ended: an exit code, or why not.
using Ending = std::variant<std::int32_t, Error>;

asio::awaitable<Ending> relay(RunnerStart& start, pid_t runner, RunnerStatus& status,
                              const ipc::ProcessSession& session_of, std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, limit);
    auto first = co_await (start.pipe.accept(executor) || watch_runner_end(runner) ||
                           deadline.async_wait(transport::use_tuple));
    if (first.index() == 1) co_return Error(std::string(kEndedBeforeConnect));
    if (first.index() == 2)
        co_return helper_connect_timeout_error(std::chrono::duration_cast<std::chrono::seconds>(limit));
    Result<Fd> connected = std::move(std::get<0>(first));
    if (!connected) co_return std::move(connected.error());

    auto client = ipc::peer_process(connected->get());
    if (!client) co_return std::move(client.error());
    if (client->pid == 0 || client->pid != runner) co_return Error(std::string(kUnexpectedClient));
    if (Status s = ipc::check_helper_client(connected->get(), start.session_id, start.account_sid, session_of); !s)
        co_return std::move(s.error());

    Socket pipe(executor);
    boost::system::error_code ec;
    pipe.assign(asio::local::stream_protocol(), connected->get(), ec);
    if (ec) co_return transport::net_error(ec);
    (void)connected->release();

    const std::string request = helper_request_json(start.request);
    const std::span<const std::uint8_t> payload(reinterpret_cast<const std::uint8_t*>(request.data()), request.size());
    if (Status s = co_await write_runner_frame(pipe, FrameKind::request, payload); !s) co_return std::move(s.error());

    while (true) {
        auto frame = co_await ipc::read_packet(pipe, kRunnerFrameLimit);
        if (!frame) co_return helper_ended_early_error(std::move(frame.error()));
        auto read = read_runner_frame(*frame);
        if (!read) co_return std::move(read.error());
        switch (read->kind) {
            case FrameKind::output:
                append_run_output(*start.output, read->output);
                break;
            case FrameKind::started:
                status.started.store(true);
                break;
            case FrameKind::exit:
                co_return read->exit_code;
            case FrameKind::failure:
                co_return Error(std::move(read->failure));
            case FrameKind::request:
                co_return Error(std::string(kUnknownFrame));
        }
    }
}

}  // namespace

Error helper_ended_early_error(Error /*cause*/) { return Error("The helper ended before the command did"); }
Error helper_connect_timeout_error(std::chrono::seconds limit) {
    return Error("The helper did not connect within " + std::to_string(limit.count()) + " s");
}

asio::awaitable<void> serve_runner(RunnerStart start, pid_t runner, std::shared_ptr<RunnerStatus> status,
                                   ipc::ProcessSession session_of, std::chrono::steady_clock::duration connect_limit) {
    Ending ending = co_await relay(start, runner, *status, session_of, connect_limit);
    if (auto* code = std::get_if<std::int32_t>(&ending)) {
        std::lock_guard lock(status->exit_lock);
        status->exit_code = *code;
    } else {
        std::lock_guard lock(status->failure_lock);
        status->failure = std::get<Error>(ending).message();
    }
    status->ended.store(true);
}

std::expected<void, RunRefusal> RunnerProcess::resume() {
    if (!pending_) return std::unexpected(RunRefusal{std::string(kAlreadyResumed), "spawn_failed"});
    RunnerStart start = std::move(*pending_);
    pending_.reset();
    auto person = console_user_token(*platform_.sessions, start.account);
    if (!person) return std::unexpected(run_refusal(person.error()));
    if (Status s = launched_.process.resume(); !s)
        return std::unexpected(RunRefusal{std::string(kResumeFailed), "spawn_failed"});
    asio::co_spawn(executor_,
                   serve_runner(std::move(start), static_cast<pid_t>(launched_.pid), status_, platform_.session_of,
                                platform_.connect_limit),
                   asio::detached);
    return {};
}

void RunnerProcess::end_job() noexcept {
    if (launched_.job) (void)launched_.job->terminate(1);
}

std::pair<bool, std::int32_t> RunnerProcess::exit_status() const {
    const bool ended = status_->ended.load();
    std::lock_guard lock(status_->exit_lock);
    if (status_->exit_code) return {true, *status_->exit_code};
    return {ended, 1};
}

std::optional<std::string> RunnerProcess::failure_text() const {
    std::lock_guard lock(status_->failure_lock);
    return status_->failure;
}

Result<RunnerProcess> start_command_runner(asio::any_io_executor executor, const os::SessionToken& token,
                                           std::string_view account, Shell shell, std::string_view text,
                                           std::shared_ptr<RunOutput> output, RunnerPlatform platform) {
    auto parsed = parse_account(AccountForm::session, account);
    if (!parsed) return fail(std::string(kInvalidAccount));
    auto request = helper_request(shell, text);
    if (!request) return fail(std::move(request.error()));
    auto sid = os::token_user_sid(token);
    if (!sid) return fail(std::move(sid.error()));
    std::array<std::uint8_t, 32> random{};
    if (!random_bytes(random)) return fail(std::string(kNoSecureRandom));
    const std::string name = runner_pipe_name(random);
    auto pipe = ipc::create_worker_pipe(platform.pipe_folder, name, *sid);
    if (!pipe) return fail(std::move(pipe.error()));

    std::error_code ec;
    std::filesystem::path program = platform.program.empty() ? std::filesystem::path("/proc/self/exe") : platform.program;
    program = std::filesystem::canonical(program, ec);
    if (ec) return fail(Error::platform("Could not find the Host's program", ec.value()));
    os::LaunchOptions options;
    options.job_parent = platform.job_parent;
    // In the person's session, whose runner it checks it is.
    auto launched = platform.sessions != nullptr
                        ? os::launch_in_session_scope(*platform.sessions, token, program, "--command-runner " + name, options)
                        : os::launch_with_token(token, program, "--command-runner " + name, options);
    if (!launched) return fail(std::move(launched.error()));

    RunnerStart start{std::move(*pipe), std::string(account), std::move(*sid), std::move(*request), std::move(output),
                      parsed->id};
    return RunnerProcess(std::move(executor), std::move(start), std::move(*launched), std::move(platform));
}

}  // namespace velmora::commands
