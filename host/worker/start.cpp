#include "host/worker/start.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <variant>

#include "engine/core/base64.hpp"
#include "engine/json/codec.hpp"
#include "engine/transport/async.hpp"
#include "engine/transport/keys.hpp"
#include "host/embedded/config.hpp"
#include "host/ipc/framing.hpp"
#include "host/ipc/records.hpp"
#include "host/ipc/reply.hpp"
#include "host/ipc/request.hpp"
#include "host/os/windows_target.hpp"
#include "host/worker/pipe_name.hpp"
#include "host/worker/setup.hpp"
#include "platform/os/account.hpp"
#include "platform/os/wait_handle.hpp"

namespace velmora::worker {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

// How long a closed pipe waits for the process's end to be seen.
constexpr auto kEndAfterClose = std::chrono::milliseconds(200);

std::string seconds_text(std::chrono::milliseconds limit) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
}

std::chrono::steady_clock::duration left_until(std::chrono::steady_clock::time_point deadline) {
    return std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
}

// The pipe base name from the public half of a fresh key pair; the pair is wiped as it goes.
Result<std::string> fresh_base_name() {
    auto pair = transport::generate_static_keypair();
    if (!pair) return fail(std::move(pair.error()));
    auto public_key = base64::decode(pair->public_key);
    if (!public_key) return fail(std::move(public_key.error()));
    return std::string(kPipePrefix) + pipe_name_suffix(*public_key);
}

// The worker's account: root for an elevated worker, else the session's signed-in user.
Result<std::string> worker_account(os::SessionProvider& sessions, std::uint32_t session_id, bool elevated) {
    if (elevated) return std::string("S-1-5-18");
    auto token = os::session_user_token(sessions, session_id);
    if (!token) return fail(std::move(token.error()));
    return os::token_user_sid(*token);
}

// The process's end raced against `op`, within what is left of `deadline`.
template <class T>
asio::awaitable<std::variant<T, std::monostate, std::monostate>> against_exit(
    asio::awaitable<T> op, process::Process& process, std::chrono::steady_clock::time_point deadline) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, left_until(deadline));
    auto winner = co_await (std::move(op) || wait_process_exit(process) || timer.async_wait(transport::use_tuple));
    switch (winner.index()) {
        case 0: co_return std::variant<T, std::monostate, std::monostate>(std::in_place_index<0>, std::move(std::get<0>(winner)));
        case 1: co_return std::variant<T, std::monostate, std::monostate>(std::in_place_index<1>);
        default: co_return std::variant<T, std::monostate, std::monostate>(std::in_place_index<2>);
    }
}

asio::awaitable<Result<std::vector<desktop::Screen>>> exchange_setup(Socket& pipe, const Setup& setup,
                                                                     process::Process& process,
                                                                     std::chrono::milliseconds limit) {
    const std::string text = json::to_text(setup);
    const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (auto written = co_await ipc::write_packet(pipe, body, ipc::kChannelLimit); !written)
        co_return fail(std::move(written.error()));
    auto read = ipc::read_packet(pipe, ipc::kChannelLimit);
    auto outcome = co_await against_exit(std::move(read), process, std::chrono::steady_clock::now() + limit);
    if (outcome.index() == 1)
        co_return fail("The worker ended before it reported its screens (" + os::exit_code_text(process) + ")");
    if (outcome.index() == 2) co_return fail("The worker did not report its screens within " + seconds_text(limit) + " s");
    auto& packet = std::get<0>(outcome);
    if (!packet) {
        // A worker that ends closes its pipes first: its end is told when it follows at once.
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer grace(co_await asio::this_coro::executor, kEndAfterClose);
        auto ended = co_await (wait_process_exit(process) || grace.async_wait(transport::use_tuple));
        if (ended.index() == 0)
            co_return fail("The worker ended before it reported its screens (" + os::exit_code_text(process) + ")");
        co_return fail(std::move(packet.error()));
    }
    co_return ipc::parse_screen_list(*packet);
}

}  // namespace

Result<os::LaunchedProcess> launch_worker(os::SessionProvider& sessions, std::uint32_t session_id, bool as_system,
                                          std::string_view pipe_base_name, const os::LaunchOptions& options) {
    if (auto r = os::require_local_system(); !r) return fail(std::move(r.error()));
    if (auto r = check_pipe_base_name(pipe_base_name); !r) return fail(std::move(r.error()));
    std::error_code ec;
    const std::filesystem::path program = std::filesystem::canonical("/proc/self/exe", ec);
    if (ec) return fail(Error::platform("Could not resolve the service's own executable", ec.value()));
    const std::string arguments =
        std::string(embedded::configured() != nullptr ? "--embedded-worker " : "--worker ") + std::string(pipe_base_name);
    return os::launch_in_session(sessions, session_id, as_system, program, arguments, false, options);
}

asio::awaitable<void> wait_process_exit(process::Process& process) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        auto ended = process.try_wait();
        if (!ended || *ended) co_return;
        timer.expires_after(kExitPollStep);
        auto [ec] = co_await timer.async_wait(transport::use_tuple);
        if (ec) co_return;
    }
}

asio::awaitable<Result<Fd>> await_worker_connect(ipc::PipeServer& pipe, process::Process& process, std::uint32_t pid,
                                                 uid_t uid, std::chrono::steady_clock::time_point deadline,
                                                 std::chrono::milliseconds limit) {
    const auto executor = co_await asio::this_coro::executor;
    auto outcome = co_await against_exit(pipe.accept(executor), process, deadline);
    if (outcome.index() == 1) co_return fail("The worker ended before it connected (" + os::exit_code_text(process) + ")");
    if (outcome.index() == 2) co_return fail("The worker did not connect within " + seconds_text(limit) + " s");
    auto& client = std::get<0>(outcome);
    if (!client) co_return fail(std::move(client.error()));
    auto peer = ipc::peer_process(client->get());
    if (!peer) co_return fail(std::move(peer.error()));
    if (peer->pid <= 0 || static_cast<std::uint32_t>(peer->pid) != pid || peer->uid != uid)
        co_return fail(std::string(kUnexpectedClient));
    co_return std::move(*client);
}

asio::awaitable<Result<Worker>> start(const StartEnvironment& env, security::WindowsTarget target,
                                      std::uint32_t permissions, std::uint32_t session_permissions, bool elevated) {
    os::SessionProvider& sessions = *env.sessions;
    {
        const os::TargetGuard guard(target, true, system_clock());
        if (auto ok = os::check_windows_target(sessions, guard, true); !ok) co_return fail(std::move(ok.error()));
    }
    auto setup = derive_setup(target, permissions, session_permissions, elevated);
    if (!setup) co_return fail(std::move(setup.error()));
    auto base_name = fresh_base_name();
    if (!base_name) co_return fail(std::move(base_name.error()));
    auto account = worker_account(sessions, target.id, elevated);
    if (!account) co_return fail(std::move(account.error()));
    // Pipes are made only for accounts of this machine, so the account has its uid.
    const auto uid = os::account_uid(*account);

    std::vector<ipc::PipeServer> servers;
    for (int n = 0; n < 3; ++n) {
        auto made = ipc::create_worker_pipe(env.pipe_folder, *base_name + "-" + std::to_string(n), *account);
        if (!made) co_return fail(std::move(made.error()));
        servers.push_back(std::move(*made));
    }

    auto launched = env.launch ? env.launch(target.id, elevated, *base_name)
                               : launch_worker(sessions, target.id, elevated, *base_name);
    if (!launched) co_return fail(std::move(launched.error()));

    // The three waits share one limit; the first that fails ends the start.
    const auto deadline = std::chrono::steady_clock::now() + env.connect_limit;
    std::array<Fd, 3> pipes;
    for (std::size_t n = 0; n < 3; ++n) {
        auto client = co_await await_worker_connect(servers[n], launched->process, launched->pid, uid.value_or(0),
                                                    deadline, env.connect_limit);
        if (!client) co_return fail(std::move(client.error()));
        pipes[n] = std::move(*client);
    }
    servers.clear();

    const auto executor = co_await asio::this_coro::executor;
    Socket first(executor);
    boost::system::error_code ec;
    first.assign(asio::local::stream_protocol(), pipes[0].get(), ec);
    if (ec) co_return fail(transport::net_error(ec));
    (void)pipes[0].release();
    auto screens = co_await exchange_setup(first, *setup, launched->process, env.screens_limit);
    pipes[0] = Fd(first.release());
    if (!screens) co_return fail(std::move(screens.error()));

    auto channels = ipc::Channels::start(executor, std::move(pipes[0]), std::move(pipes[1]), std::move(pipes[2]),
                                         std::move(*screens), env.channel_times);
    co_return Worker{std::move(channels), std::move(*launched), setup->tools};
}

asio::awaitable<void> stop(Worker worker) {
    if (auto channels = std::exchange(worker.channels, std::nullopt)) {
        // The worker lets go of what it holds down; its answer only ends the wait.
        (void)co_await transport::with_timeout(channels->release(), kStopReleaseLimit);
        channels->cancel.cancel();
        channels.reset();
    }
    Fd exit_handle(static_cast<int>(::syscall(SYS_pidfd_open, worker.launched.pid, 0)));
    if (exit_handle) (void)co_await os::wait_handle(exit_handle.get(), kStopExitLimit);
    // The process first (ended and reaped if it still runs), then its job.
    { process::Process ended = std::move(worker.launched.process); }
    worker.launched.job.reset();
}

}  // namespace velmora::worker
