#pragma once
// One Host session from a granted, consented start to its end: the grant is
// checked once more, the relay joined, the Noise handshake completed as the
// responder with the Viewer's key pinned, the start announced to the caller
// and acknowledged by it, "ready" sent, and the main loop run. Whatever the
// loop's end, held input is released before the one result is returned.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/secret.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/transport/environment.hpp"

namespace velmora::session::host {

inline constexpr std::string_view kExpiredWaitingForConsent = "Session grant expired while waiting for consent";
inline constexpr std::string_view kExpiredDuringHandshake = "Session grant expired during handshake";
inline constexpr std::string_view kNoDisplays = "No interactive displays available";
inline constexpr std::string_view kEventsClosed = "The host event channel is closed";
inline constexpr std::string_view kStartAckDropped = "The start acknowledgement was dropped";
inline constexpr std::string_view kIncompleteArguments = "The session was started without its desktop, key, grant, pause state or stop";

using StartAck = std::monostate;

// What the caller hands over; it keeps the other ends of the channels.
struct HostSessionArgs {
    std::shared_ptr<HostDesktop> desktop;
    std::string server;
    std::string tenant_id;
    std::string host_id;
    SecretBytes host_secret;
    std::shared_ptr<const transport::StaticKeyPair> host_key;
    const security::Grant* grant = nullptr;  // borrowed for the whole run
    std::optional<std::string> script_key;
    std::uint32_t permissions = 0;
    std::shared_ptr<PauseState> pause;
    async::Sender<json::Value> events;
    AuditSink audit;
    std::optional<CancelToken> cancel;
    std::optional<async::Receiver<std::string>> local_chat;
    direct::OneShotReceiver<StartAck> start_ack;
    std::optional<async::Receiver<security::Grant>> watcher_grants;
    std::optional<async::Receiver<std::string>> watcher_ends;
};

// How the run meets its surroundings; programs keep the defaults.
struct HostRunOptions {
    transport::Environment env{};
    const Clock* clock = &system_clock();
    HostTimeouts timeouts{};
    MainLoopBranches branches = default_branches();
};

// The relay headers of a Host session, in the order they are sent.
transport::Headers relay_headers(std::string_view tenant_id, std::string_view host_id, const SecretBytes& secret);

// The record for a session whose channel is up: the primary Viewer joined and
// controlling, its held-input record, the video state of `screens`, the
// queues, and the context lent to its requests. The caller sets the packet
// path.
std::unique_ptr<HostSession> make_host_session(const asio::any_io_executor& executor, HostSessionArgs& args,
                                               const HostRunOptions& options, std::vector<desktop::Screen> screens, SessionAccess access,
                                               RecordingGate recording_active, HostCapabilities capabilities,
                                               transport::NoiseChannel cipher);

// The run; success when the caller cancelled it or the session ended without error.
asio::awaitable<Status> run_host_session(HostSessionArgs args, HostRunOptions options = {});

}  // namespace velmora::session::host
