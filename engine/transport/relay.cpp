#include "engine/transport/relay.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <expected>

#include "engine/transport/relay_origin.hpp"
#include "engine/transport/websocket_packets.hpp"

namespace velmora::transport {
namespace {

namespace websocket = boost::beast::websocket;

bool is_token_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_segment_char(unsigned char c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
    return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

// The id as one path segment: a "/" or "%" in it, or an id of dots, never changes the path.
std::string encode_segment(std::string_view id) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    const bool dots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
    std::string out;
    for (unsigned char c : id) {
        if (is_segment_char(c) && !(dots && c == '.')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// The path of the session's relay socket.
std::string relay_target(std::string_view session_id) { return std::string(kRelayPath) + encode_segment(session_id); }

// Why an opening failed, with the HTTP status when the server refused the upgrade.
struct OpenFailure {
    Error error;
    unsigned status = 0;
};
using Opened = std::expected<RelayConnection, OpenFailure>;

std::unexpected<OpenFailure> failed(Error e) { return std::unexpected(OpenFailure{std::move(e), 0}); }

asio::awaitable<Opened> open_websocket(std::string origin, std::string session_id, Headers headers, Environment env) {
    auto url = parse_server_origin(origin);
    if (!url) co_return failed(std::move(url.error()));
    // Only TLS is spoken: the headers carry credentials.
    if (url->scheme != "https") co_return failed(Error("Invalid server"));
    const std::string target = relay_target(session_id);
    if (auto s = check_headers(headers); !s) co_return failed(std::move(s.error()));
    auto tls = tls_client_config();
    if (!tls) co_return failed(std::move(tls.error()));

    auto stream = co_await open_tls(*url, *tls, env);
    if (!stream) co_return failed(std::move(stream.error()));
    auto socket = std::make_unique<RelaySocket>(std::move(*stream));
    configure_packet_socket(*socket);
    // The WebSocket layer's request carries no credential: the stream adds the
    // headers as the request is written. A header replaces the request's own
    // field of its name.
    std::vector<std::string> names;
    for (const Header& h : headers) names.push_back(h.name);
    socket->set_option(websocket::stream_base::decorator([names = std::move(names)](websocket::request_type& req) {
        req.erase(boost::beast::http::field::user_agent);
        for (const std::string& name : names) req.erase(name);
    }));
    socket->next_layer().add_to_opening(std::move(headers));
    websocket::response_type response;
    auto [ec] = co_await socket->async_handshake(response, host_header(*url), target, use_tuple);
    if (ec == websocket::error::upgrade_declined) {
        std::string reason(response.reason());
        if (reason.empty()) reason = std::string(boost::beast::http::obsolete_reason(response.result()));
        co_return std::unexpected(OpenFailure{
            Error("HTTP error: " + std::to_string(response.result_int()) + " " + reason), response.result_int()});
    }
    if (ec) co_return failed(net_error(ec));
    // A Close that the peer never answers ends the connection after 30 s, not never.
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = std::chrono::seconds(30);
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    socket->set_option(limits);
    co_return RelayConnection(std::move(*tls), std::move(socket));
}

Result<RelayConnection> plain(Opened opened) {
    if (!opened) return std::unexpected(std::move(opened.error().error));
    return std::move(*opened);
}

}  // namespace

RelayConnection::RelayConnection(TlsContext tls, std::unique_ptr<RelaySocket> socket)
    : tls_(std::move(tls)), socket_(std::move(socket)) {}

asio::awaitable<Status> RelayConnection::write(std::span<const std::uint8_t> message) {
    return write_websocket_packet(*socket_, message);
}

asio::awaitable<Result<Packet>> RelayConnection::read() { return read_websocket_packet(*socket_, buffer_); }

Status check_headers(const Headers& headers) {
    for (const Header& h : headers) {
        if (h.name.empty() ||
            !std::all_of(h.name.begin(), h.name.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); }))
            return fail(std::string(kInvalidHeaderName));
        for (std::uint8_t c : h.value.span())
            if ((c < 0x20 && c != '\t') || c == 0x7f) return fail(std::string(kInvalidHeaderValue));
    }
    return {};
}

Result<std::string> relay_url(std::string_view origin, std::string_view session_id) {
    auto url = parse_server_origin(origin);
    if (!url) return std::unexpected(std::move(url.error()));
    return "wss://" + host_header(*url) + relay_target(session_id);
}

asio::awaitable<Result<RelayConnection>> connect_websocket(std::string origin, std::string session_id, Headers headers,
                                                           Environment env) {
    co_return plain(co_await open_websocket(std::move(origin), std::move(session_id), std::move(headers), env));
}

asio::awaitable<Result<RelayConnection>> connect_relay(std::string server, std::string session_id, Headers headers,
                                                       Environment env) {
    if (auto url = parse_server_origin(server); !url) co_return std::unexpected(std::move(url.error()));
    if (auto origin = co_await relay_origin(server, env)) {
        auto attempt = co_await with_timeout(open_websocket(origin->relay, session_id, headers, env),
                                             env.timeouts.relay_connect);
        if (attempt && *attempt) co_return std::move(**attempt);
        if (attempt && (attempt->error().status == 401 || attempt->error().status == 403))
            co_return std::unexpected(std::move(attempt->error().error));
        if (co_await cancelled()) co_return fail("The connection attempt was cancelled");
        relay_cache(env).store(server, {env.clock->steady_now() + kRelayFailureLifetime, std::nullopt, std::nullopt});
    }
    co_return plain(co_await open_websocket(std::move(server), std::move(session_id), std::move(headers), env));
}

}  // namespace velmora::transport
