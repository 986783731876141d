// A session worker as the installed Host starts one, for the session tests
// that run the Host over real workers: the worker's whole life of
// `worker::run` with the desktop side on the session's X display, started by
// the real launcher as the session's user. Only the check of the pipes'
// server differs: the test is the service, so the server must be the
// process the test names, running as root.
//
// Arguments: the pipe base name, the pipe folder, the session table, the
// file that names the input desktop, and the serving process's id.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/worker/worker_main.hpp"
#include "platform/desktops/desktop_switch.hpp"
#include "platform/os/sessions.hpp"

int main(int argc, char** argv) {
    namespace asio = boost::asio;
    using namespace velmora;
    if (argc != 6) {
        std::fprintf(stderr, "usage: velmora-test-worker NAME FOLDER SESSIONS DESKTOP-FILE SERVICE-PID\n");
        return 2;
    }
    // The tests' session user has no account on this machine, so no home of its own for the
    // user's file area: it gets one in the workers' folder.
    if (::getpwuid(::getuid()) == nullptr)
        ::setenv("HOME", (std::filesystem::path(argv[2]) / ("home-" + std::to_string(::getuid()))).c_str(), 1);
    os::SessionTableProvider sessions{std::filesystem::path(argv[3])};
    const std::filesystem::path desktop_file = argv[4];
    const char* display = std::getenv("DISPLAY");
    const pid_t service = static_cast<pid_t>(std::strtol(argv[5], nullptr, 10));
    asio::io_context io{1};
    asio::thread_pool pool{2};

    worker::WorkerEnvironment env;
    env.pipe_folder = argv[2];
    env.check_installed_service = [service](int socket) -> Status {
        auto server = ipc::peer_process(socket);
        if (!server) return fail(std::move(server.error()));
        if (server->pid != service || server->uid != 0) return fail(std::string(ipc::kNotInstalledService));
        return {};
    };
    env.start_desktop = [&](const worker::Setup& setup, bool system_worker) {
        auto desktops = std::make_shared<platform::FileDesktopSwitch>(
            desktop_file, desktop::InputDesktop{"Default", display != nullptr ? display : ""});
        return worker::start_session_desktop(sessions, std::move(desktops), setup, system_worker);
    };
    env.pool = async::blocking_pool(pool);

    Status ended = fail(std::string("the worker did not run"));
    asio::co_spawn(io, worker::run(argv[1], false, std::move(env)), [&](std::exception_ptr e, Status s) {
        ended = e ? Status(fail(std::string("the worker threw"))) : std::move(s);
    });
    io.run();
    pool.join();
    std::fprintf(stderr, "worker ended: %s\n", ended ? "ok" : ended.error().chain().c_str());
    // As the real worker role: a failed run is a failed exit, which the service reports.
    return ended ? 0 : 1;
}
