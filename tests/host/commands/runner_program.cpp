// A command runner whose pipe's server is the test rather than the installed
// service: the real runner over the world folder its session's runtime folder
// names ($XDG_RUNTIME_DIR): its pipes in "pipes", the System folder's
// stand-ins below "system", the test's process id in "server-pid". How the
// runner ended lands in "runner-<pid>.result".

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "engine/paths/paths.hpp"
#include "host/commands/command_runner.hpp"

int main(int argc, char** argv) {
    namespace v = velmora;
    if (argc != 3 || std::string_view(argv[1]) != "--command-runner") return 2;
    const char* world_text = std::getenv("XDG_RUNTIME_DIR");
    if (world_text == nullptr) return 2;
    const std::filesystem::path world(world_text);
    v::paths::ScopedRoots roots(world);
    pid_t server = 0;
    std::ifstream(world / "server-pid") >> server;

    v::commands::RunnerEnvironment env;
    env.pipe_folder = world / "pipes";
    env.check_installed_service = [server](int socket) -> v::Status {
        auto peer = v::ipc::peer_process(socket);
        if (!peer) return v::fail(std::move(peer.error()));
        if (peer->pid != server || peer->uid != 0) return v::fail(std::string(v::ipc::kNotInstalledService));
        return {};
    };

    boost::asio::io_context io;
    v::Status result = v::fail("did not run");
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> { result = co_await v::commands::command_runner_main(argv[2], env); },
        boost::asio::detached);
    io.run();
    std::ofstream(world / ("runner-" + std::to_string(::getpid()) + ".result"))
        << (result ? std::string("ok") : result.error().message());
    return result ? 0 : 1;
}
