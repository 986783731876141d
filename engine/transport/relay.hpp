#pragma once
// The relay connection: a WebSocket over TLS to the server's relay (or to the
// server itself) at "/v1/remote/relay/" and the session id. The relay joins the
// two ends of a session and forwards their binary messages unchanged.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <memory>
#include <string>
#include <vector>

#include "engine/transport/packets.hpp"
#include "engine/transport/relay_stream.hpp"
#include "engine/transport/tls.hpp"

namespace velmora::transport {

inline constexpr std::string_view kRelayPath = "/v1/remote/relay/";
inline constexpr std::string_view kInvalidHeaderName = "Invalid HTTP header name";
inline constexpr std::string_view kInvalidHeaderValue = "Invalid HTTP header value";

using RelaySocket = boost::beast::websocket::stream<RelayStream>;

class RelayConnection final : public PacketStream {
public:
    RelayConnection(TlsContext tls, std::unique_ptr<RelaySocket> socket);
    RelayConnection(RelayConnection&&) noexcept = default;
    RelayConnection& operator=(RelayConnection&&) noexcept = default;

    asio::awaitable<Status> write(std::span<const std::uint8_t> message) override;
    asio::awaitable<Result<Packet>> read() override;

    // The WebSocket itself, for the session path that later splits it.
    RelaySocket& socket() noexcept { return *socket_; }

private:
    TlsContext tls_;  // outlives the socket that uses it
    std::unique_ptr<RelaySocket> socket_;
    boost::beast::flat_buffer buffer_;
};

// Refuses a header whose name is no HTTP token, or whose value holds a control
// character other than tab (or DEL); checked before any network activity.
Status check_headers(const Headers& headers);

// The URL of a session's relay socket: "wss://" host [":" port] "/v1/remote/relay/" and the
// id as one path segment (percent-encoded so that it cannot add segments).
Result<std::string> relay_url(std::string_view origin, std::string_view session_id);

// One WebSocket to `origin` itself.
asio::awaitable<Result<RelayConnection>> connect_websocket(std::string origin, std::string session_id, Headers headers,
                                                           Environment env = {});

// The session's relay connection: to the looked-up relay under a 5-second
// limit, else (and for 300 s after a failed relay) to the server itself. A
// relay that refuses the credentials (401, 403) ends the attempt.
asio::awaitable<Result<RelayConnection>> connect_relay(std::string server, std::string session_id, Headers headers,
                                                       Environment env = {});

}  // namespace velmora::transport
