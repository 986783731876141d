#include "host/commands/command_runner.hpp"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <optional>

#include "engine/transport/async.hpp"
#include "host/commands/runner_console.hpp"
#include "host/ipc/framing.hpp"
#include "platform/os/account.hpp"

namespace velmora::commands {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Forwards every chunk until the output ends or `drain_limit` after the shell's exit, then the
// exit frame.
asio::awaitable<Status> pump(Socket& pipe, RunnerConsole console, std::chrono::steady_clock::duration drain_limit) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    std::optional<std::int32_t> exit_code;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    while (true) {
        if (auto chunk = console.chunks.try_receive()) {
            if (Status s = co_await write_runner_frame(pipe, FrameKind::output, *chunk); !s) co_return s;
            continue;
        }
        if (console.chunks.finished()) break;
        if (!exit_code) {
            if (auto code = console.exit_code.try_receive()) {
                exit_code = *code;
            } else if (console.exit_code.finished()) {
                exit_code = 1;
            }
            if (exit_code) {
                deadline = std::chrono::steady_clock::now() + drain_limit;
                continue;
            }
        }
        if (deadline && std::chrono::steady_clock::now() >= *deadline) break;
        asio::steady_timer timer(executor);
        timer.expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
        if (exit_code)
            co_await (console.chunks.ready() || timer.async_wait(transport::use_tuple));
        else
            co_await (console.chunks.ready() || console.exit_code.ready() || timer.async_wait(transport::use_tuple));
    }
    if (!exit_code) {
        auto code = co_await console.exit_code.receive();
        exit_code = code ? *code : 1;
    }
    co_return co_await write_runner_frame(pipe, FrameKind::exit, exit_frame_payload(*exit_code));
}

}  // namespace

asio::awaitable<Status> command_runner_main(std::string_view pipe_name, RunnerEnvironment env) {
    if (Status s = check_runner_pipe_name(pipe_name); !s) co_return s;
    if (os::account_sid(::geteuid()) == "S-1-5-18") co_return fail(std::string(kRunnerAsSystem));

    auto fd = ipc::open_pipe(env.pipe_folder, pipe_name);
    if (!fd) co_return fail(std::move(fd.error()));
    if (Status s = env.check_installed_service(fd->get()); !s) co_return s;
    Socket pipe(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    pipe.assign(asio::local::stream_protocol(), fd->get(), ec);
    if (ec) co_return fail(transport::net_error(ec));
    (void)fd->release();

    auto first = co_await transport::with_timeout(ipc::read_packet(pipe, kRunnerFrameLimit), env.request_limit);
    if (!first)
        co_return fail("The service sent no request within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(env.request_limit).count()) +
                       " s");
    if (!*first) co_return fail(std::move(first->error()));
    auto request = read_request_frame(**first);
    if (!request) co_return fail(std::move(request.error()));

    Result<RunnerConsole> console = fail(std::string(kInvalidCommandRequest));
    if (validate_helper_request(*request)) console = spawn_runner_command(*request, env.code_page);
    if (!console) co_return co_await write_runner_frame(pipe, FrameKind::failure, bytes_of(console.error().message()));

    if (Status s = co_await write_runner_frame(pipe, FrameKind::started, {}); !s) co_return s;
    co_return co_await pump(pipe, std::move(*console), env.drain_limit);
}

}  // namespace velmora::commands
