#pragma once
// One granted support session in the service, from consent to its end:
// consent carried over from a dropped or handed-over session, given by the
// PC's own password, asked of the person at the PC, or not needed; each
// outcome posted as a session event; then the session's workers started and
// their desktop published, the engine run over them with the event relays
// beside it, and everything taken down again in an order that never leaves a
// worker running for a session that is gone.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/blocking.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/session/host/start.hpp"
#include "host/daemon/session_relays.hpp"
#include "host/daemon/session_start.hpp"
#include "host/os/session_messages.hpp"
#include "host/worker/session_workers.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kCancelledOrExpired = "Support request was cancelled or expired";
inline constexpr std::string_view kDeclined = "Local user declined or request timed out";
inline constexpr std::string_view kPasswordGiven = "The PC's own password was given (unattended access while not enrolled)";
inline constexpr std::string_view kReconnectedNotice =
    "Support session reconnected. The connection dropped and your technician is connected again; you can end the "
    "session from the session bar.";
inline constexpr std::string_view kNoPromptBroker = "No way to ask the person at the PC";
inline constexpr std::size_t kHostEventQueue = 16;
inline constexpr std::size_t kAuditQueue = 16;

// A session's started workers as the run holds them.
struct OpenedWorkers {
    std::shared_ptr<session::HostDesktop> desktop;
    // "workers ready in 0.4 s", with the note on the user's worker.
    std::string description;
    // Stops the user's worker, then the session's; called only while the run holds the desktop.
    std::function<boost::asio::awaitable<void>()> stop;
};

// What every session's run stands on; the daemon fills it once.
struct SessionRunGround {
    // Starts the session's workers; their failure ends the run with nothing published.
    std::function<boost::asio::awaitable<Result<OpenedWorkers>>(worker::SessionStart)> open_workers;
    std::shared_ptr<os::PromptBroker> prompts;
    async::BlockingPool pool;
    const Clock* clock = &system_clock();
    session::host::HostRunOptions engine_options;
    // The engine; none: session::host::run_host_session with `engine_options`.
    std::function<boost::asio::awaitable<Status>(session::host::HostSessionArgs)> engine;
    WallpaperRestore wallpaper;
};

// The workers of `ground` as a session's run opens them.
std::function<boost::asio::awaitable<Result<OpenedWorkers>>(worker::SessionStart)> session_workers_opener(
    const worker::SessionGround& ground);

// The session's result: success, or the error its end event reports.
boost::asio::awaitable<Status> run_granted_session(GrantedSession session, const SessionRunGround& ground);

}  // namespace velmora::daemon
