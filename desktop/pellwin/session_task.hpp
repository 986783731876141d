#pragma once
// One admitted session of the in-process Host from its start to its end: the desktop side
// started for the consented permissions (with a restart handler in run-once support), the PC
// kept awake, the Host session engine run until the session ends, its events turned into
// `host-event`s and session events by two side tasks, and then the ending: ended or
// interrupted, posted to the server, the main window given back and the page told. An
// interrupted session leaves a consent record, which a reconnect within 600 s may reuse.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/pellwin/admission.hpp"
#include "desktop/pellwin/session_events.hpp"
#include "engine/desktop/desktop.hpp"
#include "engine/session/host/start.hpp"
#include "engine/session/power_request.hpp"

namespace velmora::desktop::pellwin {

inline constexpr std::string_view kSessionEnded = "Session ended";
inline constexpr std::string_view kPeerVerified = "Peer identity verified; encrypted stream active";
// The input mask of a session allowed to control keyboard and mouse.
inline constexpr std::uint32_t kControlInputMask = 16375;

struct SessionTaskServices {
    HostServices* host = nullptr;
    SessionEventServices events;
    std::shared_ptr<chat::Hub> hub;
    // The desktop side for the consented permissions and the input mask, given the restart
    // handler when there is one (desktop::start, then Desktop::with_restart_handler).
    std::function<Result<std::shared_ptr<session::HostDesktop>>(std::uint32_t permissions, std::uint32_t input_mask,
                                                                std::optional<velmora::desktop::RestartHandler> restart)>
        start_desktop;
    // Keeps the PC awake during a session; none: it is not kept awake.
    session::PowerRequests* power = nullptr;
    // The running program's path; its error leaves the session without a restart handler.
    std::function<Result<std::filesystem::path>()> program_path;
    // The restart of the PC for a run-once support session, with the person's consent: the Host
    // id, the session id, the program path and the Host configuration JSON.
    std::function<Status(std::string_view host_id, std::string_view session_id, std::string_view program,
                         std::span<const std::uint8_t> config_json)>
        restart;
    // The engine; tests give their own.
    std::function<boost::asio::awaitable<Status>(session::host::HostSessionArgs args)> run_engine;
};

// How a session stopped, and what it is then. `own_cancelled` is the session's own stop as it
// stood when the engine returned (or the desktop side failed): a stop that comes only after an
// end the Viewer asked for does not make that end an interruption.
struct SessionEnding {
    bool interrupted = false;
    std::string message;
};
SessionEnding session_ending(const Status& result, bool own_cancelled, bool ended_by_host, bool host_stopped);

// Whether an audit event of this kind is shown to the person at the PC as "activity".
bool shown_activity(std::string_view kind);

// The session task, as SessionTaskStart starts it; the consent record when interrupted.
boost::asio::awaitable<std::optional<ConsentRecord>> run_session_task(SessionTaskServices& services, SessionStart start);

// A SessionTaskStart that runs run_session_task on the Host's executor.
SessionTaskStart session_task_starter(SessionTaskServices& services);

}  // namespace velmora::desktop::pellwin
