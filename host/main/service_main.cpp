#include "host/main/service_main.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "host/state/storage.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/services/service_manager.hpp"

namespace velmora::main {
namespace {

using platform::kControlInterrogate;
using platform::kControlShutdown;
using platform::kControlStop;

constexpr std::uint32_t kCallNotImplemented = 120;

// Where abandoned runtimes are kept: blocking work still running after the grace may still
// reach them, so they are never destroyed.
std::vector<void*>& abandoned() {
    static auto* kept = new std::vector<void*>;
    return *kept;
}

struct Runtime {
    asio::io_context io;
    asio::thread_pool pool{std::max(2u, std::thread::hardware_concurrency())};
};

// Stops the runtime: its tasks are dropped and blocking work gets `grace` to end; what still
// runs after that is abandoned with the runtime.
void shut_down(std::unique_ptr<Runtime> runtime, std::chrono::milliseconds grace) {
    runtime->io.stop();
    runtime->pool.stop();
    auto joined = std::make_shared<std::promise<void>>();
    auto done = joined->get_future();
    Runtime* raw = runtime.get();
    std::thread joiner([raw, joined] {
        raw->pool.join();
        joined->set_value();
    });
    if (done.wait_for(grace) == std::future_status::ready) {
        joiner.join();
        return;  // the runtime, and with it the dropped tasks, goes here
    }
    joiner.detach();
    abandoned().push_back(runtime.release());
}

std::string_view service_name(ServiceKind kind) {
    const auto& names = os::install_names();
    return kind == ServiceKind::host ? names.host_service : names.maintenance_service;
}

}  // namespace

std::uint32_t control_handler(std::uint32_t control, const async::CancellationToken& token) {
    switch (control) {
        case kControlStop:
        case kControlShutdown:
            token.cancel();
            return 0;
        case kControlInterrogate:
            return 0;
        default:
            return kCallNotImplemented;
    }
}

asio::awaitable<Status> service_body(async::CancellationToken token, platform::ServiceStatusReporter& reporter,
                                     ServiceWork work, async::BlockingPool pool, std::chrono::milliseconds period) {
    auto ex = co_await asio::this_coro::executor;
    // Shared with the two tasks below, which may outlive this frame by a step.
    struct State {
        explicit State(const asio::any_io_executor& ex) : wake(ex) {}
        asio::steady_timer wake;
        std::optional<Status> result;
        std::exception_ptr fault;
        bool token_seen = false;
    };
    auto state = std::make_shared<State>(ex);
    asio::co_spawn(ex, work(token, std::move(pool)), [state](std::exception_ptr e, Status r) {
        state->fault = e;
        state->result = std::move(r);
        state->wake.cancel();
    });
    asio::co_spawn(
        ex,
        [token, state]() -> asio::awaitable<void> {
            co_await token.wait();
            state->token_seen = true;
            state->wake.cancel();
        },
        asio::detached);
    std::uint32_t check_point = 0;
    for (;;) {
        if (state->fault) std::rethrow_exception(state->fault);  // an internal fault ends the process
        if (state->result) co_return std::move(*state->result);
        if (check_point == 0 && state->token_seen) {
            check_point = 1;
            (void)reporter.report_stop_pending(check_point);  // a failed report is tried again later
            continue;
        }
        // Before the stop only the work or the token wakes the body.
        state->wake.expires_after(check_point == 0 ? std::chrono::hours(24 * 365) : period);
        boost::system::error_code ec;
        co_await state->wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (!ec && check_point != 0 && !state->result && !state->fault) {
            ++check_point;
            (void)reporter.report_stop_pending(check_point);
        }
    }
}

asio::awaitable<Status> run_installed_host(async::CancellationToken token, async::BlockingPool pool,
                                           ServiceWork daemon) {
    // The daemon's work serves the status pipe beside the daemon itself (the program's
    // host_daemon), which shares the status record and the request queue with it.
    co_return co_await daemon(token, std::move(pool));
}

void run_service(ServiceKind kind, platform::ServiceConnection& connection, const ServiceParts& parts) {
    auto stopped_with = [&parts](const Error& error) {
        (void)audit::report_event(parts.log, std::string(kServiceStopped) + state::error_text(error));
    };
    if (auto system = parts.require_local_system(); !system) return stopped_with(system.error());

    const async::CancellationToken token;
    const async::CancellationToken handler_token = token;
    auto registered = connection.register_handler(
        service_name(kind), [handler_token](std::uint32_t control) { return control_handler(control, handler_token); });
    if (!registered) return stopped_with(registered.error());
    platform::ServiceStatusReporter& reporter = **registered;
    // From here a status report exists: every way out reports Stopped, with exit code 1 for an
    // error, so that the service manager never keeps a running service with nothing behind it.
    auto end = [&](Status result) {
        if (auto s = reporter.report_stopped(result ? 0 : 1); !s) result = fail(s.error());
        if (!result) stopped_with(result.error());
    };
    if (auto running = reporter.report_running(); !running) return end(running);

    if (kind == ServiceKind::host && parts.apply_current_names) std::thread(parts.apply_current_names).detach();

    if (parts.runtime_failure) {
        if (auto s = parts.runtime_failure(); !s) return end(s);
    }
    end(run_to_completion(
        [&](async::BlockingPool pool) { return service_body(token, reporter, parts.work, std::move(pool)); },
        parts.blocking_grace, token));
}

Status run_to_completion(const std::function<asio::awaitable<Status>(async::BlockingPool)>& body,
                         std::chrono::milliseconds grace, const async::CancellationToken& token) {
    auto runtime = std::make_unique<Runtime>();
    std::optional<Status> result;
    asio::co_spawn(runtime->io, body(async::blocking_pool(runtime->pool)),
                   [&result, &io = runtime->io](std::exception_ptr e, Status r) {
                       if (e) std::rethrow_exception(e);
                       result = std::move(r);
                       io.stop();  // tasks still running are dropped with the runtime
                   });
    runtime->io.run();
    // The tasks dropped with the runtime may still wait on the token, which others hold: cancelled
    // now, so that no wait on it outlives the runtime it was made on.
    token.cancel();
    shut_down(std::move(runtime), grace);
    return result ? std::move(*result) : Status(fail("The runtime's work did not finish"));
}

Result<int> dispatch_service(ServiceKind kind, const ServiceParts& parts) {
    return platform::run_service_dispatcher(service_name(kind), [kind, &parts](platform::ServiceConnection& c) {
        run_service(kind, c, parts);
    });
}

}  // namespace velmora::main
