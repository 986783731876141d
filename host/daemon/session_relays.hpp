#pragma once
// What the engine of a running session reports, carried to the rest of the
// service: its host events become chat entries, the participants list and the
// one "session.started" event (whose success is the engine's start
// acknowledgement); its audit events are posted as session events and kept as
// the recent activity and the count of watching colleagues. After the session
// the service's own program runs once more in the user's session to put the
// wallpaper back.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/chat/hub.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/clock.hpp"
#include "engine/json/value.hpp"
#include "engine/session/host/audit.hpp"
#include "engine/session/host/start.hpp"
#include "host/daemon/live_session.hpp"
#include "host/daemon/session_events.hpp"
#include "platform/os/launch.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kStartedPrefix = "Peer verified; encrypted installed Host session active (";
inline constexpr std::size_t kActivityDetail = 200;

// Ends when the engine closes its host-event channel, or when "session.started" cannot be
// posted; a confirmation not yet sent goes unsent.
boost::asio::awaitable<void> relay_host_events(SessionEventPost post, std::string session_id,
                                               async::Receiver<json::Value> events,
                                               direct::OneShotSender<session::host::StartAck> started,
                                               std::string worker_start, std::shared_ptr<SessionControl> control);

// Ends when the engine closes its audit channel.
boost::asio::awaitable<void> relay_audit_events(SessionEventPost post,
                                                async::Receiver<session::host::AuditRequest> audits,
                                                std::shared_ptr<SessionControl> control, const Clock& clock);

// How the wallpaper restore starts its program; each failure ends it silently.
struct WallpaperRestore {
    // os::require_local_system.
    std::function<Status()> require_local_system;
    // The running program; an error when it cannot be told.
    std::function<Result<std::filesystem::path>()> program;
    // os::launch_in_session as the session's signed-in user.
    std::function<Result<os::LaunchedProcess>(std::uint32_t windows_session, const std::filesystem::path& program,
                                              std::string_view arguments)>
        launch;
    std::chrono::milliseconds wait = std::chrono::seconds(15);
};
inline constexpr std::string_view kRestoreWallpaperSwitch = "--restore-wallpaper";

// The restore for the machine's sessions.
WallpaperRestore machine_wallpaper_restore(os::SessionProvider& sessions, os::LaunchOptions options = {});

// Waits at most `restore.wait` for the program, then closes its job, which ends it if it still
// runs. Not reported either way.
boost::asio::awaitable<void> restore_wallpaper_task(WallpaperRestore restore, std::uint32_t windows_session);

}  // namespace velmora::daemon
