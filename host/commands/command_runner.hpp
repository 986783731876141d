#pragma once
// The command runner: the service's own program, started with
// "--command-runner VelmoraCommand-<64 hex digits>" as the person at the
// PC's own screen. It connects to the service's pipe, checks that the
// service is the installed Host, takes one request, runs its shell and sends
// back the start, the output and the exit code (or why it could not start).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

#include "engine/core/error.hpp"
#include "host/worker/pipes.hpp"

namespace velmora::commands {

inline constexpr std::string_view kRunnerAsSystem = "The command runner never runs as SYSTEM";

struct RunnerEnvironment {
    std::filesystem::path pipe_folder{ipc::kPipeFolder};
    // The server end is the running installed Host service.
    std::function<Status(int socket)> check_installed_service;
    std::chrono::steady_clock::duration request_limit = std::chrono::seconds(15);
    // How long output is still forwarded after the shell has exited.
    std::chrono::steady_clock::duration drain_limit = std::chrono::seconds(2);
    unsigned code_page = 437;
};

// The whole runner; success also when the request was refused or the shell
// could not start (the service was told so).
boost::asio::awaitable<Status> command_runner_main(std::string_view pipe_name, RunnerEnvironment env);

}  // namespace velmora::commands
