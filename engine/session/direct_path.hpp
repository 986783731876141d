#pragma once
// Moving a session off the relay: the Viewer's offer and the Host's accept.
// Both run inside their session's task, beside its receive loop, and hand an
// opened direct link to the session's path switch. Whatever fails, the
// session simply stays on the relay.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/direct/endpoint.hpp"
#include "engine/direct/path.hpp"
#include "engine/json/value.hpp"
#include "engine/session/command.hpp"
#include "engine/core/channel.hpp"
#include "engine/transport/environment.hpp"

namespace velmora::session {

namespace asio = boost::asio;

inline constexpr std::string_view kNoDirectAnswer = "The PC did not answer the direct offer";
inline constexpr std::string_view kNoDirectAddressKept = "No direct address";
inline constexpr std::string_view kHostDidNotAccept = "The Host did not accept the direct path";
inline constexpr std::string_view kCommandQueueClosed = "The session is closing";
inline constexpr std::string_view kCommandQueueFull = "The command queue is full";
inline constexpr std::string_view kReplySlotClosed = "The session ended before the direct reply";
inline constexpr std::string_view kAcceptanceTimeout = "The Host's acceptance did not come in time";
inline constexpr std::string_view kRelayOnly = "This session is relay only";
inline constexpr std::string_view kViewerDidNotOpen = "The Viewer did not open a direct path";
inline constexpr std::string_view kDirectEndpointClosed = "Direct endpoint closed";
inline constexpr std::string_view kWrongDirectToken = "Wrong direct token";
inline constexpr std::string_view kDirectAuditPrefix = "The session moved off the relay onto a direct path: ";
inline constexpr std::uint8_t kAcceptanceByte = 1;
inline constexpr std::size_t kMaxAcceptAttempts = 8;

// "No direct path within 7 s" for the limit in seconds.
std::string no_direct_path_within(std::chrono::milliseconds limit);

struct OfferOptions {
    transport::Environment env{};
    direct::ProbeOptions probe{};
    std::chrono::milliseconds reply_wait{20000};
    std::chrono::milliseconds stagger{60};
    std::chrono::milliseconds attempts_limit{7000};
    std::chrono::milliseconds acceptance_wait{3000};
};

// The Viewer's offer. `reply` receives the Host's message of type "direct"
// as a whole object. The result is the path label, or the reason the session
// stays on the relay. Cancelling it releases its socket, endpoint and attempts.
asio::awaitable<Result<std::string>> offer_direct_path(direct::PathSwitch path_switch, std::string server,
                                                       async::Sender<Command> commands,
                                                       direct::OneShotReceiver<json::Value> reply,
                                                       OfferOptions options = {});

// Records an audit event (name, message); its outcome does not matter here.
using AuditSink = std::function<asio::awaitable<Status>(std::string_view event, std::string message)>;

struct AcceptOptions {
    transport::Environment env{};
    direct::ProbeOptions probe{};
    std::chrono::milliseconds accept_limit{10000};
    std::chrono::milliseconds stream_wait{3000};
    std::chrono::milliseconds token_wait{3000};
    std::chrono::milliseconds probe_interval{250};
};

// The Host's accept, run once per session: waits for the candidates of the
// Viewer's `direct` command, answers on `outgoing` (a refusal, or its own
// candidates, fingerprint and token), accepts the Viewer's connection and
// hands it to `path_switch`.
asio::awaitable<void> accept_direct_path(direct::OneShotReceiver<std::vector<std::string>> offer, std::string server,
                                         bool direct_allowed, async::Sender<transport::Packet> outgoing, AuditSink audit,
                                         direct::PathSwitch path_switch, AcceptOptions options = {});

// Puts one packet on the way to the Viewer, waiting for room; false once that way is closed.
using PacketOut = std::function<asio::awaitable<bool>(transport::Packet)>;

// The same, answering through `outgoing` (a session engine's own reply queue).
asio::awaitable<void> accept_direct_path(direct::OneShotReceiver<std::vector<std::string>> offer, std::string server,
                                         bool direct_allowed, PacketOut outgoing, AuditSink audit,
                                         direct::PathSwitch path_switch, AcceptOptions options = {});

}  // namespace velmora::session
