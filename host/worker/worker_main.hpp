#pragma once
// A worker process's whole life: it checks its pipe name, connects the three
// pipes and checks the process serving them, reads and checks its start
// record, starts the desktop side in the user's session, reports the
// screens, serves the three pipes until one of them ends, and cleans up.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string_view>

#include "engine/core/blocking.hpp"
#include "engine/core/error.hpp"
#include "engine/desktop/reach.hpp"
#include "engine/session/host_desktop.hpp"
#include "engine/session/power_request.hpp"
#include "host/ipc/request.hpp"
#include "host/worker/pipes.hpp"
#include "host/worker/setup.hpp"

namespace velmora::worker {

inline constexpr std::string_view kInvalidPipeName = "Invalid worker pipe name";
inline constexpr std::size_t kPipeSuffixCharacters = 64;
inline constexpr auto kSetupLimit = std::chrono::seconds(15);
inline constexpr std::size_t kCapturesAtOnce = 16;

using PipeSocket = boost::asio::local::stream_protocol::socket;

// "Invalid worker pipe name" unless the prefix and exactly 64 more letters, digits or dashes.
Status check_worker_pipe_name(std::string_view name);

// What a worker works with; the program gives the machine's, tests their own.
struct WorkerEnvironment {
    std::filesystem::path pipe_folder{std::string(ipc::kPipeFolder)};
    // The check of the pipes' server for "--worker".
    std::function<Status(int socket)> check_installed_service;
    // Where a process runs, for the broker check of "--embedded-worker".
    ipc::ProcessSession session_of;
    std::chrono::milliseconds setup_limit = kSetupLimit;
    // The desktop side for the record, in the user's session (`system_worker`: the worker runs as root).
    std::function<Result<std::shared_ptr<session::HostDesktop>>(const Setup& setup, bool system_worker)> start_desktop;
    // Keeps the PC awake; none: the power request is left out.
    session::PowerRequests* power = nullptr;
    // The plain-wallpaper thread's body: hides the wallpaper, waits for `stop`, puts it back.
    std::function<void(std::future<void> stop)> plain_wallpaper;
    async::BlockingPool pool;
};

// The desktop side as a Host session runs it, on the X displays `desktops`
// names, refused once the record's session has ended or its sign-in changed.
Result<std::shared_ptr<session::HostDesktop>> start_session_desktop(os::SessionProvider& sessions,
                                                                    std::shared_ptr<desktop::DesktopSwitch> desktops,
                                                                    const Setup& setup, bool system_worker);

// The end of the loop that ended first: always an error, normally the end of a pipe.
boost::asio::awaitable<Status> run(std::string_view pipe_base_name, bool embedded, WorkerEnvironment env);

// Pipe -0: up to 16 requests at once, each reply tagged with its request's id, in the order they complete.
boost::asio::awaitable<Status> capture_loop(PipeSocket& pipe, std::shared_ptr<session::HostDesktop> desktop);

// Pipes -1 and -2: one request at a time, each answered before the next is read.
boost::asio::awaitable<Status> serve_channel(PipeSocket& pipe, std::shared_ptr<session::HostDesktop> desktop,
                                             ipc::Channel channel);

}  // namespace velmora::worker
