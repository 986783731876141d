/*
 * Wires the steps of a running Host together and installs the result as `host.run_host`. Control
 * then passes from run_host to the support loop, which calls admission for a pending entry and
 * spawns a watcher task for a watcher request; admission in turn holds the starter of session
 * tasks. The steps reach one another through references into a single heap object owned by
 * ProgramHost. Parts the caller leaves empty get a working default here, so tests can replace the
 * waits, jitter, screens and load.
 */
#include "desktop/pellwin/program_host.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "desktop/pellwin/admission.hpp"
#include "desktop/pellwin/session_task.hpp"
#include "desktop/pellwin/watcher.hpp"
#include "engine/desktop/desktop.hpp"
#include "engine/retry/retry.hpp"
#include "platform/x11/desktop_platform.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {
namespace {

// The timer runs on the executor of whichever coroutine awaits it. A cancelled wait leaves as an
// exception, because use_awaitable turns the error into one.
boost::asio::awaitable<void> timer_wait(retry::Duration wait) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// The desktop side of one session on this PC's X display: desktop::start with a gate that always
// allows (the program runs in the person's own session), its tools started from `system`, given
// the restart handler when there is one.
Result<std::shared_ptr<session::HostDesktop>> start_session_desktop(std::shared_ptr<velmora::desktop::DesktopSwitch> desktops,
                                                                    const std::filesystem::path& system,
                                                                    std::uint32_t permissions, std::uint32_t tools,
                                                                    std::optional<velmora::desktop::RestartHandler> restart) {
    // `desktops` is copied here because the next statement moves it away; swapping the two would
    // hand the operations an empty pointer.
    auto operations = platform::x11::x11_operation_services(desktops, system);
    auto started = velmora::desktop::start(permissions, tools, [] { return Status{}; },
                                           platform::x11::desktop_platform(std::move(desktops), std::move(operations)));
    if (!started) return fail(std::move(started.error()));
    // Attached before the desktop is returned, so the session engine receives it with the handler
    // already in place.
    if (restart) (*started)->with_restart_handler(std::move(*restart));
    return std::shared_ptr<session::HostDesktop>(std::move(*started));
}

}  // namespace

// Kept behind a pointer so that the addresses the lambdas capture stay fixed for the life of
// ProgramHost.
struct ProgramHost::Steps {
    SupportLoopServices loop;
    AdmissionServices admission;
    WatcherServices watchers;
    SessionTaskServices sessions;
    HostRunServices run;
    std::shared_ptr<velmora::desktop::DesktopSwitch> desktops;
};

// Defined here, where Steps is a complete type, as destroying the unique_ptr requires.
ProgramHost::~ProgramHost() = default;

// `host` is kept by address and must outlive this object. Its api, blocking pool, clock and
// executor are also copied during construction, so they have to be set beforehand; a later change
// would not reach those copies.
ProgramHost::ProgramHost(HostServices& host, ProgramHostParts parts) : steps_(std::make_unique<Steps>()) {
    Steps& s = *steps_;
    SupportLoopServices& loop = s.loop;
    AdmissionServices& admission = s.admission;
    WatcherServices& watchers = s.watchers;
    SessionTaskServices& sessions = s.sessions;
    HostRunServices& run = s.run;
    // These names are aliases of members of `*steps_`. A lambda capturing one by reference
    // therefore refers to the member, which remains after the constructor returns.
    std::shared_ptr<velmora::desktop::DesktopSwitch>& desktops = s.desktops;
    desktops = std::move(parts.desktops);
    const SessionEventServices events{parts.log, host.api, host.blocking, host.clock};
    auto sleep = parts.sleep ? std::move(parts.sleep) : std::function<boost::asio::awaitable<void>(retry::Duration)>(timer_wait);

    sessions.host = &host;
    sessions.events = events;
    // Copied, not moved, because admission needs the same hub below.
    sessions.hub = parts.hub;
    // The switch is captured by reference and copied for each call, so all sessions share one; the
    // folder belongs to the lambda.
    sessions.start_desktop = [&desktops, system = std::move(parts.system_folder)](
                                 std::uint32_t permissions, std::uint32_t tools,
                                 std::optional<velmora::desktop::RestartHandler> restart) {
        return start_session_desktop(desktops, system, permissions, tools, std::move(restart));
    };
    sessions.power = parts.power;
    sessions.program_path = std::move(parts.program_path);
    sessions.restart = std::move(parts.restart);

    admission.host = &host;
    admission.events = events;
    admission.hub = parts.hub;
    admission.sleep = sleep;
    admission.start_session = session_task_starter(sessions);

    watchers.host = &host;
    watchers.events = events;
    watchers.sleep = sleep;

    loop.host = &host;
    loop.screens = parts.screens ? std::move(parts.screens) : std::function<std::vector<std::string>()>(display_screens);
    loop.vitals = parts.vitals ? std::move(parts.vitals)
                               : [](std::optional<os::LoadSample>& previous) { return os::sample_system_load(previous); };
    loop.sleep = sleep;
    loop.jitter = parts.jitter ? std::move(parts.jitter) : [](retry::Duration max) { return velmora::retry::jitter(max); };
    loop.admit = [&admission](HostRun& r, const json::Value& entry, const security::Policy& policy) {
        return admit_session(admission, r, entry, policy);
    };
    // Each watcher's question runs beside the loop, which goes on with its rounds.
    loop.start_watcher = [&watchers, executor = host.executor](WatcherRequest request) {
        // The request moves into the watcher's own coroutine and does not depend on this call's
        // frame. Being detached, the watcher returns neither a result nor an exception to the
        // loop.
        boost::asio::co_spawn(executor, run_watcher(watchers, std::move(request)), boost::asio::detached);
    };

    run.host = &host;
    run.side = std::move(parts.side);
    run.support_loop = [&loop](HostRun& r) { return run_support_loop(loop, r); };
    // Replaces any body set before. It holds a reference to `run`, so calling it after ProgramHost
    // is destroyed would reach freed memory.
    host.run_host = [&run](security::HostConfig config, std::shared_ptr<HostApp> app, async::CancellationToken stop) {
        return pellwin::run_host(run, std::move(config), std::move(app), std::move(stop));
    };
}

}  // namespace velmora::desktop::pellwin
