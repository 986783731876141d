/*
 * Runs a worker from its first connection to its cleanup. After the setup arrives on the first
 * pipe and the desktop has started, run keeps three loops going side by side: capture_loop on the
 * first pipe and serve_channel on the other two. They share one WorkerDesktop and pass each
 * decoded request to ipc::handle_request. The first loop to end cancels the others; then the pipes
 * close, input is released, the wallpaper thread is joined and the power request is dropped, in
 * that order.
 */
#include "host/worker/worker_main.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <optional>
#include <thread>
#include <variant>

#include "engine/core/channel.hpp"
#include "engine/json/codec.hpp"
#include "engine/transport/async.hpp"
#include "host/ipc/framing.hpp"
#include "host/manage/dispatch.hpp"
#include "engine/desktop/desktop.hpp"
#include "host/os/windows_target.hpp"
#include "host/worker/pipe_name.hpp"
#include "host/worker/worker_desktop.hpp"
#include "host/worker/worker_requests.hpp"
#include "platform/os/account.hpp"
#include "platform/x11/desktop_platform.hpp"

namespace velmora::worker {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// Runs detached and may outlast capture_loop, so it takes its arguments by value: the shared
// pointer keeps the desktop alive and the sender is its own copy.
asio::awaitable<void> answer_capture(std::shared_ptr<session::HostDesktop> desktop, ipc::Request request,
                                     std::uint32_t id, async::Sender<Bytes> replies) {
    const Bytes reply = co_await ipc::handle_request(*desktop, std::move(request), ipc::Channel::Capture);
    // After the loop ended nobody takes it.
    (void)replies.try_send(ipc::envelope(id, reply));
}

// Connects one pipe and checks its server before it carries anything.
Result<PipeSocket> connect_pipe(const asio::any_io_executor& executor, std::string_view base_name, int n,
                                bool embedded, const WorkerEnvironment& env) {
    auto fd = ipc::open_pipe(env.pipe_folder, std::string(base_name) + "-" + std::to_string(n));
    if (!fd) return fail(std::move(fd.error()));
    const Status checked = embedded ? check_pipe_broker(fd->get(), env.session_of)
                                    : env.check_installed_service(fd->get());
    if (!checked) return fail(std::move(checked.error()));
    PipeSocket socket(executor);
    boost::system::error_code ec;
    // The socket takes over the descriptor only if assign succeeds. Until the release below, fd
    // still owns it and closes it on the error path; releasing earlier would leak it there, and
    // not releasing would close it twice.
    socket.assign(asio::local::stream_protocol(), fd->get(), ec);
    if (ec) return fail(transport::net_error(ec));
    (void)fd->release();
    return socket;
}

// A view, not a copy: the string must live until the write that uses it has finished.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

Result<std::shared_ptr<session::HostDesktop>> start_session_desktop(os::SessionProvider& sessions,
                                                                    std::shared_ptr<desktop::DesktopSwitch> desktops,
                                                                    const Setup& setup, bool system_worker) {
    // A root worker has no sign-in of its own: the session's user decides.
    auto guard = std::make_shared<os::TargetGuard>(setup.target, system_worker, system_clock());
    // The gate holds sessions by reference, so the provider must outlive the desktop. The guard is
    // shared, so copies of the gate work on one guard.
    desktop::DesktopGate gate = [&sessions, guard] { return os::check_windows_target_cached(sessions, *guard); };
    // Not moved yet, because desktop_platform below takes desktops too.
    auto operations = platform::x11::x11_operation_services(desktops);
    // The user's worker carries out the user's half of management (the user's cleanup, default
    // printer and apps) as the user.
    if (setup.user_manage)
        operations.manage = [](const manage::Request& request) { return manage::dispatch_user_request(request); };
    auto started = desktop::start(setup.permissions, setup.tools, std::move(gate),
                                  platform::x11::desktop_platform(std::move(desktops), std::move(operations)));
    if (!started) return fail(std::move(started.error()));
    return std::shared_ptr<session::HostDesktop>(std::move(*started));
}

Status check_worker_pipe_name(std::string_view name) {
    // The launcher's rule, with the exact length of a generated name.
    if (name.size() != kPipePrefix.size() + kPipeSuffixCharacters || !check_pipe_base_name(name))
        return fail(std::string(kInvalidPipeName));
    return {};
}

// Two coroutines share the pipe: read starts a detached answer for each request, and write sends
// the finished replies. Both change in_progress without a lock, so the executor must not run them
// in parallel.
asio::awaitable<Status> capture_loop(PipeSocket& pipe, std::shared_ptr<session::HostDesktop> desktop) {
    using namespace asio::experimental::awaitable_operators;
    const auto executor = co_await asio::this_coro::executor;
    // The requests whose replies are not written yet.
    std::size_t in_progress = 0;
    // Room for as many replies as may be in progress. A request is counted before its answer
    // starts and until its reply is written, so the try_send in answer_capture finds a place while
    // the loop runs.
    auto [replies, finished] = async::channel<Bytes>(kCapturesAtOnce);

    // Both lambdas are named because their coroutines reach the captures through the closure,
    // which must live until the co_await below is done.
    auto read = [&]() -> asio::awaitable<Status> {
        for (;;) {
            auto packet = co_await ipc::read_packet(pipe, ipc::kCaptureRequestLimit);
            if (!packet) co_return fail(std::move(packet.error()));
            const auto opened = ipc::open_envelope(*packet);
            if (!opened) co_return fail("Invalid capture channel packet");
            // Does not wait for a free place: with 16 replies unwritten, a 17th request ends the
            // loop.
            if (in_progress >= kCapturesAtOnce) co_return fail("Too many captures at once");
            auto request = ipc::decode_request(opened->body);
            if (!request) co_return fail(std::move(request.error()));
            ++in_progress;
            asio::co_spawn(executor, answer_capture(desktop, std::move(*request), opened->id, replies), asio::detached);
        }
    };
    auto write = [&]() -> asio::awaitable<Status> {
        for (;;) {
            auto reply = co_await finished.receive();
            if (!reply) co_return fail("The capture replies ended");
            auto written = co_await ipc::write_packet(pipe, *reply, ipc::kCaptureReplyLimit);
            if (!written) co_return written;
            // Counted down only after the write, so a reply still on its way out takes up one of
            // the 16 places.
            --in_progress;
        }
    };
    // The operator waits for the first side to return and cancels the other. An error Status is an
    // ordinary return value here, so it ends the wait just as a good one would.
    auto ended = co_await (read() || write());
    co_return std::visit([](Status& s) { return std::move(s); }, ended);
}

asio::awaitable<Status> serve_channel(PipeSocket& pipe, std::shared_ptr<session::HostDesktop> desktop,
                                      ipc::Channel channel) {
    for (;;) {
        auto packet = co_await ipc::read_packet(pipe, ipc::kChannelLimit);
        if (!packet) co_return fail(std::move(packet.error()));
        auto request = ipc::decode_request(*packet);
        if (!request) co_return fail(std::move(request.error()));
        // A request that fails on the desktop comes back as an error reply and the loop goes on; a
        // failed read, decode or write ends it.
        const Bytes reply = co_await ipc::handle_request(*desktop, std::move(*request), channel);
        if (auto written = co_await ipc::write_packet(pipe, reply, ipc::kChannelLimit); !written) co_return written;
    }
}

asio::awaitable<Status> run(std::string_view pipe_base_name, bool embedded, WorkerEnvironment env) {
    using namespace asio::experimental::awaitable_operators;
    if (auto ok = check_worker_pipe_name(pipe_base_name); !ok) co_return ok;
    const auto executor = co_await asio::this_coro::executor;

    // The loops below hold references to these elements, so the vector must not change until they
    // have ended.
    std::vector<PipeSocket> pipes;
    for (int n = 0; n < 3; ++n) {
        auto pipe = connect_pipe(executor, pipe_base_name, n, embedded, env);
        if (!pipe) co_return fail(std::move(pipe.error()));
        pipes.push_back(std::move(*pipe));
    }

    // Two results, one inside the other: the outer one fails when the time runs out, the inner one
    // when the read itself fails.
    auto packet = co_await transport::with_timeout(ipc::read_packet(pipes[0], ipc::kChannelLimit), env.setup_limit);
    if (!packet)
        co_return fail("The service sent no setup within " +
                       std::to_string(std::chrono::duration_cast<std::chrono::seconds>(env.setup_limit).count()) + " s");
    if (!*packet) co_return fail(std::move(packet->error()));
    auto setup = read_setup(**packet);
    if (!setup) co_return fail(std::move(setup.error()));
    // Taken from the process's effective user, not from the setup, so that check_setup can hold
    // the record against what the worker really is.
    const bool system_worker = os::account_sid(::geteuid()) == "S-1-5-18";
    if (auto ok = check_setup(*setup, system_worker); !ok) co_return ok;

    std::optional<session::SupportPowerRequest> awake;
    if (setup->keep_awake && env.power != nullptr) {
        // Without it the PC may sleep during the session; the session still runs.
        if (auto made = session::SupportPowerRequest::create(*env.power)) awake.emplace(std::move(*made));
    }

    auto started = env.start_desktop(*setup, system_worker);
    if (!started) co_return fail(std::move(started.error()));
    auto desktop = std::make_shared<WorkerDesktop>(std::move(*started), setup->user_manage);

    // The screens go out before capture_loop starts on the same pipe, so they are its first
    // packet, and they carry no envelope id.
    const std::string screens = json::to_text(desktop->screens());
    if (auto ok = co_await ipc::write_packet(pipes[0], bytes_of(screens), ipc::kChannelLimit); !ok) co_return ok;

    std::promise<void> wallpaper_stop;
    std::jthread wallpaper;
    if (setup->plain_wallpaper && env.plain_wallpaper)
        wallpaper = std::jthread(env.plain_wallpaper, wallpaper_stop.get_future());

    // The chained operators give one flat variant of three Status values, so the visit below works
    // whichever loop ended first.
    auto ended = co_await (capture_loop(pipes[0], desktop) || serve_channel(pipes[1], desktop, ipc::Channel::Input) ||
                           serve_channel(pipes[2], desktop, ipc::Channel::Operations));
    Status result = std::visit([](Status& s) { return std::move(s); }, ended);
    // No loop uses the sockets any more. Closing them here lets the other side see the end before
    // the cleanup, which may take time.
    pipes.clear();

    // A failed release replaces the loop's own error in the result.
    if (auto released = co_await desktop->release_input(); !released)
        result = fail(std::move(released.error()).context("Worker input cleanup"));
    desktop.reset();

    if (wallpaper.joinable()) {
        wallpaper_stop.set_value();
        // join blocks until the thread has finished, so it runs on the pool and leaves the
        // executor free for other work. The wallpaper variable lives in this frame until the await
        // returns.
        co_await async::run_blocking(env.pool, [&wallpaper] { wallpaper.join(); });
    }
    awake.reset();
    co_return result;
}

}  // namespace velmora::worker
