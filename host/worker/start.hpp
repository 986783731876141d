#pragma once
// The service's half of starting a worker: what the worker may do, three
// pipes under a name nobody can guess, the worker process in the session,
// its three connections from exactly that process, the start record, its
// screens, and the three channels the session then talks to it through. And
// the stop that ends it and leaves nothing behind.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"
#include "engine/security/grant.hpp"
#include "host/worker/channels.hpp"
#include "host/worker/pipes.hpp"
#include "platform/os/launch.hpp"

namespace velmora::worker {

inline constexpr auto kConnectLimit = std::chrono::seconds(15);
inline constexpr auto kScreensLimit = std::chrono::seconds(15);
inline constexpr auto kExitPollStep = std::chrono::milliseconds(50);
inline constexpr auto kStopReleaseLimit = std::chrono::seconds(3);
inline constexpr auto kStopExitLimit = std::chrono::seconds(3);
inline constexpr std::string_view kUnexpectedClient = "Desktop pipe connected by an unexpected process";

// The service's handle of one running worker.
struct Worker {
    // Its screens and running channels; taken out by the stop. A worker that
    // ended on its own still has them, and every request then fails.
    std::optional<ipc::Channels> channels;
    os::LaunchedProcess launched;  // the process, its job and its id
    std::uint32_t tools = 0;       // the tools mask of its start record
};

// The service's own executable with "--worker" (or "--embedded-worker") and the pipe name, hidden.
Result<os::LaunchedProcess> launch_worker(os::SessionProvider& sessions, std::uint32_t session_id, bool as_system,
                                          std::string_view pipe_base_name, const os::LaunchOptions& options = {});

// Launches the worker program for the pipe base name in the session.
using WorkerLauncher =
    std::function<Result<os::LaunchedProcess>(std::uint32_t session_id, bool elevated, std::string_view base_name)>;

struct StartEnvironment {
    os::SessionProvider* sessions = nullptr;
    std::filesystem::path pipe_folder{std::string(ipc::kPipeFolder)};
    WorkerLauncher launch;  // none: the service's own program (worker::launch_worker)
    std::chrono::milliseconds connect_limit = kConnectLimit;
    std::chrono::milliseconds screens_limit = kScreensLimit;
    ipc::ChannelTimes channel_times;
};

// The channels run on the caller's executor. On failure nothing of the start
// is left: no process, no pipe, no key.
boost::asio::awaitable<Result<Worker>> start(const StartEnvironment& env, security::WindowsTarget target,
                                             std::uint32_t permissions, std::uint32_t session_permissions,
                                             bool elevated);

// Releases held input (at most 3 s), ends the channels (which closes the
// pipes), waits at most 3 s for the process, then ends it and its job.
// Never fails.
boost::asio::awaitable<void> stop(Worker worker);

// Completes once the process has ended, testing it every 50 ms.
boost::asio::awaitable<void> wait_process_exit(process::Process& process);

// The first client of `pipe`, which must be the worker process `pid` running
// as `uid`, before `deadline` (the end of a wait of `limit`).
boost::asio::awaitable<Result<Fd>> await_worker_connect(ipc::PipeServer& pipe, process::Process& process,
                                                        std::uint32_t pid, uid_t uid,
                                                        std::chrono::steady_clock::time_point deadline,
                                                        std::chrono::milliseconds limit);

}  // namespace velmora::worker
