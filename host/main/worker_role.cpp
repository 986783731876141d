#include "host/main/worker_role.hpp"

#include <cstdlib>

#include "host/commands/command_runner.hpp"
#include "host/main/service_main.hpp"
#include "host/os/wallpaper.hpp"
#include "host/worker/worker_main.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/os/sessions.hpp"
#include "platform/power/power_requests.hpp"
#include "platform/services/systemd_manager.hpp"

namespace velmora::main {
namespace {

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
                return worker::start_session_desktop(sessions, std::make_shared<platform::LogindDesktopSwitch>(), setup,
                                                     system_worker);
            };
            env.power = &power;
            env.plain_wallpaper = plain_wallpaper;
            env.pool = std::move(pool);
            return worker::run(pipe_base_name, embedded, std::move(env));
        },
        std::chrono::seconds(5), token);
}

Status run_command_runner_role(std::string_view pipe_name) {
    static platform::SystemdServiceManager services;
    async::CancellationToken token;
    return run_to_completion(
        [&](async::BlockingPool) {
            commands::RunnerEnvironment env;
            env.check_installed_service = [](int socket) { return ipc::check_server_is_installed_service(socket, services); };
            return commands::command_runner_main(pipe_name, std::move(env));
        },
        std::chrono::seconds(5), token);
}

}  // namespace velmora::main
