#pragma once
// A Viewer session from its registration to its last event: the connect that registers its
// records and starts its task, and the task that runs the link to the Host, hands the Host's
// messages, frames and sound to the session's records and the front-end, cleans up only what is
// still its own, tells the server how the session ended and emits "ended". Beside the link run
// its companions: the Host message handler, the video and sound pumps, the session ticker and
// the chat forwarder, which sends the technician's chat texts to the Host.

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>

#include "desktop/runtime/api_proxy.hpp"
#include "engine/core/blocking.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/recording/recordings.hpp"
#include "desktop/session/connect.hpp"
#include "engine/chat/hub.hpp"
#include "engine/json/value.hpp"
#include "engine/session/viewer_loop.hpp"
#include "engine/transport/environment.hpp"

namespace velmora::desktop::runtime {

inline constexpr std::string_view kSessionEvent = "session-event";
// The peer's name in a Viewer session's chat conversation.
inline constexpr std::string_view kChatPeer = "Client";
// A recording the front-end did not stop is let go this long after its session ended.
inline constexpr std::chrono::seconds kRecordingReleaseDelay{30};

// What the program gives its session tasks; it outlives every task (they run on the program's
// runtime, which stops first).
struct SessionServices {
    Runtime* runtime = nullptr;
    async::BlockingPool blocking;
    ApiTransport api;
    // Sends an event to every window.
    std::function<void(const std::string& event, const json::Value& payload)> emit_all;
    // Closes an ended session's windows.
    std::function<void(const std::string& session_id)> close_windows;
    // Shows a session's chat window without taking the focus, when the PC's side said something.
    std::function<void(const std::string& session_id)> show_chat;
    transport::Environment env;
    // The program's chat conversations, one per session, and its recordings in progress.
    std::shared_ptr<velmora::chat::Hub> hub = std::make_shared<velmora::chat::Hub>();
    std::shared_ptr<recordings::Recordings> recordings = std::make_shared<recordings::Recordings>();
    // How long the Host has to complete the handshake.
    std::chrono::steady_clock::duration handshake_limit = session::kHandshakeLimit;
};

// Checks and redeems (see prepare_connection), registers the session's records, replacing any of
// the same id (whose task is cancelled), and starts its task on the calling coroutine's
// executor. The session id.
boost::asio::awaitable<Result<std::string>> connect_with_ticket(SessionServices& services, ConnectRequest request);

// connect_with_ticket for a session the server already opened for this Viewer: when it fails,
// the server session is ended and its kept token dropped, and the connection's error given.
boost::asio::awaitable<Result<std::string>> connect_or_end_session(SessionServices& services, std::string session_id,
                                                                   ConnectRequest request);

// Tells the server how a session ended ("end" with {}, or "disconnected" with how long ago it
// dropped, reported again later when that fails) and drops its kept token; the reply's
// "resumeUntil" when it is text, else null.
boost::asio::awaitable<json::Value> report_end(SessionServices& services, std::string session_id, bool dropped,
                                               std::chrono::steady_clock::time_point dropped_at);

}  // namespace velmora::desktop::runtime
