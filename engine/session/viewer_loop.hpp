#pragma once
// The Viewer's side of one session: the relay connection, the Noise handshake that must meet the
// grant's Host key, and then the loop that writes the session's commands one at a time and hands
// what the Host sends on to the session's channels, until the session is cancelled, an `end` has
// gone out, or the link ends. Beside them, once the Host is ready, the loop offers the Host the
// direct path when the grant and the Host allow it, and tells the front-end how that went.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/cancel_token.hpp"
#include "engine/core/channel.hpp"
#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/direct/path.hpp"
#include "engine/json/value.hpp"
#include "engine/security/grant.hpp"
#include "engine/session/command.hpp"
#include "engine/session/direct_path.hpp"
#include "engine/session/packets.hpp"
#include "engine/transport/environment.hpp"
#include "engine/transport/keys.hpp"
#include "engine/transport/noise_channel.hpp"
#include "engine/transport/packets.hpp"

namespace velmora::session {

inline constexpr std::string_view kUnsupportedHostMessage = "Unsupported host message";
inline constexpr std::string_view kHostDisconnected = "Host disconnected";
inline constexpr std::string_view kViewerStopped = "Viewer stopped";
inline constexpr std::string_view kChannelClosed = "channel closed";
inline constexpr std::string_view kLinkSilent = "The connection to the PC went silent";

// When the relay link was last heard from: a message, or a control frame (the relay's pong to
// the loop's keep-alive ping). Any thread.
class LinkHeard {
public:
    explicit LinkHeard(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) { touch(at); }
    void touch(std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now()) {
        last_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
    }
    std::chrono::steady_clock::time_point last() const {
        return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(last_.load(std::memory_order_relaxed)));
    }

private:
    std::atomic<std::chrono::steady_clock::rep> last_{0};
};

// While the session is on the relay, a keep-alive ping goes out every kKeepAlive, and a link
// not heard from for kLinkSilence has dropped, as a cut network leaves it silent for minutes.
// A direct path keeps itself alive (its QUIC keep-alive and idle time-out).
inline constexpr std::chrono::seconds kKeepAlive{5};
inline constexpr std::chrono::seconds kLinkSilence{15};

struct ReceivedFrame {
    std::vector<std::uint8_t> bytes;
    std::chrono::steady_clock::time_point arrival{};  // when its last chunk came
    std::uint64_t frame_number = 0;
    bool names_screen = false;
    std::uint8_t screen = 0;
};

struct ReceivedSound {
    std::vector<std::uint8_t> bytes;  // the whole packet, kind byte and header included
    std::chrono::steady_clock::time_point arrival{};
};

// What one decrypted packet of the Host came to: a finished frame, a sound packet that reads, a
// JSON message or a file reply (with its raw data as base64 in "data"), or nothing yet (a frame
// under way, a sound packet that does not read).
struct HostPacket {
    std::optional<ReceivedFrame> frame;
    std::optional<ReceivedSound> sound;
    std::optional<json::Value> message;
    bool file_reply = false;
};

// Reads one decrypted packet, adding a video chunk to `assembler`. An error ends the session:
// an empty packet or one of no known kind ("Unsupported host message"), a bad video chunk, a
// message that is not one JSON value, a bad file frame.
Result<HostPacket> read_host_packet(const transport::Packet& packet, VideoAssembler& assembler,
                                    std::chrono::steady_clock::time_point now);

// The channels that join the loop to the rest of the session.
struct ViewerLinks {
    async::Receiver<Command> commands;
    async::Sender<json::Value> host_messages;
    async::Sender<ReceivedFrame> video;
    std::optional<async::Sender<ReceivedSound>> audio;  // none: sound is ignored
};

// The packet a command goes out as: its JSON text, or a file frame when it carries a raw chunk.
Result<std::vector<std::uint8_t>> command_packet(const Command& command);

// The next command to write: a run of queued pointer moves goes out as its newest, and the
// command read past them is held to go out next.
class CommandSource {
public:
    explicit CommandSource(async::Receiver<Command>& commands) : commands_(commands) {}
    // Nothing once the channel is closed and empty.
    boost::asio::awaitable<std::optional<Command>> next();

private:
    async::Receiver<Command>& commands_;
    std::optional<Command> held_;
};

// The send loop's source: a command of the priority queue (the direct offer's) before anything
// of the command channel, whose pointer moves are collapsed as `CommandSource` does. A closed
// priority queue is passed over; nothing once the command channel is closed and empty.
class PrioritySource {
public:
    PrioritySource(async::Receiver<Command>& priority, async::Receiver<Command>& commands);
    boost::asio::awaitable<std::optional<Command>> next();

private:
    async::Receiver<Command>& priority_;
    CommandSource source_;
};

// The session's packet path as the loop uses it, and what its direct offer needs.
struct ViewerPath {
    direct::PathSink* sink = nullptr;
    direct::PathStream* stream = nullptr;
    std::optional<direct::PathSwitch> path_switch;  // none: the session stays on the relay
    std::string server;
    bool direct_allowed = false;  // the grant's `direct`
    OfferOptions offer{};
    // None: no keep-alive and no watch for silence.
    std::shared_ptr<LinkHeard> heard{};
    std::chrono::steady_clock::duration keep_alive = kKeepAlive;
    std::chrono::steady_clock::duration silence = kLinkSilence;
};

inline constexpr std::size_t kPriorityCommandCapacity = 4;

// Runs the session over an established channel until it is cancelled (success), the command
// channel closes or an `end` has been written (success), or the link fails (its error). The
// direct offer's command goes out before any queued command.
boost::asio::awaitable<Status> viewer_loop(ViewerPath& path, transport::NoiseChannel& channel, ViewerLinks& links,
                                           async::CancellationToken cancel);

inline constexpr std::chrono::seconds kHandshakeLimit{150};
// Connects to the grant's session on the relay with `token` as bearer, completes the handshake
// pinning the grant's Host key within `handshake_limit` (else transport::kDeadlineElapsed),
// sends {"type": "connected", "sessionId"} on the Host message channel and runs the loop on the
// session's switchable path. A cancel at any point ends it without error.
boost::asio::awaitable<Status> run_viewer(std::string server, SecretBytes token, transport::StaticKeyPair key,
                                          security::Grant grant, ViewerLinks links, async::CancellationToken cancel,
                                          transport::Environment env = {},
                                          std::chrono::steady_clock::duration handshake_limit = kHandshakeLimit);

}  // namespace velmora::session
