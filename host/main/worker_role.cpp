#include "host/main/worker_role.hpp"

#include <cstdlib>

#include "engine/desktop/desktop.hpp"
#include "host/main/service_main.hpp"
#include "host/os/wallpaper.hpp"
#include "host/os/windows_target.hpp"
#include "host/worker/worker_main.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/os/sessions.hpp"
#include "platform/power/power_requests.hpp"
#include "platform/services/systemd_manager.hpp"
#include "platform/x11/desktop_platform.hpp"

namespace velmora::main {
namespace {

// The desktop side as a Host session runs it, refused once the record's
// session has ended or its sign-in changed.
Result<std::shared_ptr<session::HostDesktop>> session_desktop(os::SessionProvider& sessions,
                                                              const worker::Setup& setup, bool system_worker) {
    // A root worker has no sign-in of its own: the session's user decides.
    auto guard = std::make_shared<os::TargetGuard>(setup.target, system_worker, system_clock());
    desktop::DesktopGate gate = [&sessions, guard] { return os::check_windows_target_cached(sessions, *guard); };
    auto started = desktop::start(setup.permissions, setup.tools, std::move(gate),
                                  platform::x11::desktop_platform(std::make_shared<platform::LogindDesktopSwitch>()));
    if (!started) return fail(std::move(started.error()));
    return std::shared_ptr<session::HostDesktop>(std::move(*started));
}

void plain_wallpaper(std::future<void> stop) {
    registry::Store store;
    const char* display = std::getenv("DISPLAY");
    os::WallpaperSystem system{&store, [display] { return os::open_gnome_wallpaper(display ? display : ""); }};
    os::plain_wallpaper_thread(system, std::move(stop));
}

}  // namespace

Status run_worker_role(std::string_view pipe_base_name, bool embedded) {
    static os::LogindSessionProvider sessions;
    static platform::SystemdServiceManager services;
    static platform::SystemPowerRequests power;
    async::CancellationToken token;
    return run_to_completion(
        [&](async::BlockingPool pool) {
            worker::WorkerEnvironment env;
            env.check_installed_service = [](int socket) { return ipc::check_server_is_installed_service(socket, services); };
            env.session_of = ipc::logind_process_session(sessions);
            env.start_desktop = [](const worker::Setup& setup, bool system_worker) {
                return session_desktop(sessions, setup, system_worker);
            };
            env.power = &power;
            env.plain_wallpaper = plain_wallpaper;
            env.pool = std::move(pool);
            return worker::run(pipe_base_name, embedded, std::move(env));
        },
        std::chrono::seconds(5), token);
}

}  // namespace velmora::main
