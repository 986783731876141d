#pragma once
// The session's packet path: every session starts on the relay and each
// direction may move once onto the direct QUIC stream at its switch marker (an
// empty binary relay message), without losing, repeating or reordering a
// packet and without a new Noise handshake: the path never looks into the
// messages it carries.
//
// The Viewer's sending side switches first (on its next message after the
// hand-over); the Host's follows once its receiving side has seen the
// Viewer's marker. Control messages always travel on the relay.

#include <boost/asio/cancellation_signal.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/direct/link.hpp"
#include "engine/transport/relay.hpp"

namespace velmora::direct {

inline constexpr std::string_view kUnexpectedMarker = "Unexpected switch marker";
inline constexpr std::string_view kDirectNotOpen = "The direct path is not open on this side";
inline constexpr std::string_view kRelayDataAfterSwitch = "Relay data after the switch to a direct path";
inline constexpr std::string_view kDirectPathClosed = "Direct path closed";
inline constexpr std::string_view kPathFailed = "The session path failed";

enum class PathSide : std::uint8_t { Viewer = 0, Host = 1 };

struct RelayMessage {
    enum class Kind : std::uint8_t { binary, text, ping, pong, close };
    Kind kind = Kind::binary;
    Packet payload;
    bool close_frame = false;  // close only: the peer sent a close frame

    static RelayMessage binary(Packet p) { return {Kind::binary, std::move(p), false}; }
    friend bool operator==(const RelayMessage&, const RelayMessage&) = default;
};

// The relay connection as the path uses it; one send and one receive may be
// in progress at once.
class RelayPort {
public:
    virtual ~RelayPort() = default;
    // Sends and flushes one message.
    virtual asio::awaitable<Status> send(const RelayMessage& message) = 0;
    // The next message; none once the relay has ended.
    virtual asio::awaitable<std::optional<Result<RelayMessage>>> receive() = 0;
};

// The session's relay WebSocket as a port (taken over).
std::shared_ptr<RelayPort> relay_port(transport::RelayConnection connection);

struct PathOptions {
    const Clock* clock = &system_clock();
    std::chrono::milliseconds link_wait{10000};  // after the peer's marker, for this side's link
    std::chrono::seconds keep_alive{15};         // relay pings while sending directly
};

struct StreamLink {
    ReceiveHalf receive;
    std::optional<SendHalf> send;  // the Host's send half, passed on to its sink
};

class PathSink {
public:
    PathSink(std::shared_ptr<RelayPort> relay, std::optional<OneShotReceiver<SendHalf>> link, PathOptions options);
    // Sends one message: before the switch on the relay; after it binary
    // messages as direct frames and the rest on the relay. After a failed
    // send the sink refuses everything.
    asio::awaitable<Status> send(RelayMessage message);
    bool switched() const { return direct_.has_value(); }

private:
    std::shared_ptr<RelayPort> relay_;
    std::optional<OneShotReceiver<SendHalf>> link_;
    PathOptions options_;
    std::chrono::steady_clock::time_point last_keep_alive_;
    std::optional<SendHalf> direct_;
    bool relay_lost_ = false;
    bool failed_ = false;
};

class PathStream {
public:
    PathStream(std::shared_ptr<RelayPort> relay, OneShotReceiver<StreamLink> link,
               std::optional<OneShotSender<SendHalf>> sink_link, asio::any_io_executor executor, PathOptions options);
    ~PathStream();
    PathStream(const PathStream&) = delete;
    PathStream& operator=(const PathStream&) = delete;
    // The next message or error; none once the relay ended before the switch.
    asio::awaitable<std::optional<Result<RelayMessage>>> next();
    bool switched() const { return packets_ != nullptr; }

private:
    asio::awaitable<std::optional<Result<RelayMessage>>> next_direct();
    asio::awaitable<std::optional<Error>> switch_to(StreamLink link);
    void spawn(asio::awaitable<void> task);

    std::shared_ptr<RelayPort> relay_;
    std::optional<OneShotReceiver<StreamLink>> link_;
    std::optional<OneShotSender<SendHalf>> sink_link_;
    asio::any_io_executor executor_;
    PathOptions options_;
    std::shared_ptr<Readable> readable_;
    std::shared_ptr<DirectPacketChannel> packets_;
    std::shared_ptr<LocalChannel<std::optional<Result<RelayMessage>>>> relay_items_;
    bool relay_ended_ = false;
    bool prefer_relay_ = false;
    // The background readers after the switch; cancelled with the stream, so
    // that they let go of the relay and the direct link at once.
    std::vector<std::shared_ptr<asio::cancellation_signal>> tasks_;
};

class PathSwitch {
public:
    PathSwitch(PathSide side, std::optional<OneShotSender<SendHalf>> sink_link, OneShotSender<StreamLink> stream_link)
        : side_(side), sink_link_(std::move(sink_link)), stream_link_(std::move(stream_link)) {}
    PathSwitch(PathSwitch&&) noexcept = default;
    PathSwitch& operator=(PathSwitch&&) noexcept = default;
    PathSide side() const { return side_; }
    bool sends_first() const { return side_ == PathSide::Viewer; }
    // Gives the opened link to the sink and the stream; a gone receiver
    // releases its half silently.
    void hand_over(DirectLink link) &&;

private:
    PathSide side_;
    std::optional<OneShotSender<SendHalf>> sink_link_;
    OneShotSender<StreamLink> stream_link_;
};

struct SwitchablePath {
    std::unique_ptr<PathSink> sink;
    std::unique_ptr<PathStream> stream;
    PathSwitch path_switch;
};

SwitchablePath switchable_path(std::shared_ptr<RelayPort> relay, PathSide side, asio::any_io_executor executor,
                               PathOptions options = {});

}  // namespace velmora::direct
