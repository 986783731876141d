#pragma once
// QUIC for the direct path: ngtcp2 with its GnuTLS crypto helper, driven by
// our own UDP loop on the session's one-thread Asio runtime.
//
// An `Endpoint` owns one UDP socket and every connection on it, told apart by
// their connection ids (the Viewer runs one connection per Host candidate on
// one socket; the Host sees several attempts on one). Each connection carries
// at most one bidirectional stream, which is all the direct path uses.
//
// Everything here runs on the runtime that made the endpoint; nothing is
// shared with other threads.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/secret.hpp"
#include "engine/direct/certificate.hpp"
#include "engine/direct/probe.hpp"

namespace velmora::direct {

inline constexpr std::string_view kAlpn = "tarnis-direct/1";
inline constexpr std::string_view kNoRuntime = "No async runtime for QUIC";
inline constexpr std::string_view kCertificateRefused = "invalid peer certificate: application verification failure";
inline constexpr std::string_view kConnectionClosed = "The direct connection is closed";
inline constexpr std::string_view kStreamEnded = "The direct stream ended";

// The settings both ends use; every other setting keeps the library's default
// (initial RTT 333 ms, datagrams of 1200 bytes, path MTU up to 1452, CUBIC).
// A peer on a network of this host's own (or this host itself) is sent
// datagrams as large as the link's MTU allows from the start, unpaced.
struct TransportConfig {
    std::chrono::nanoseconds keep_alive = std::chrono::seconds(5);
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(30);
    std::uint64_t peer_bidi_streams = 1;
    std::uint64_t peer_uni_streams = 0;
    std::uint64_t stream_window = 4 * 1024 * 1024;
    std::uint64_t connection_window = 8 * 1024 * 1024;
    std::uint64_t send_window = 8 * 1024 * 1024;  // bytes written but not yet acknowledged
    // Datagrams as large as the link holds, unpaced, to a peer on a network of
    // our own; off, every peer is treated as one across the internet.
    bool link_datagrams = true;
};
TransportConfig transport_config();

namespace detail {
struct ServerCredentials;
struct ClientCredentials;
struct EndpointState;
struct ConnectionState;
}  // namespace detail

// The Host's TLS side: TLS 1.3 only, no client certificate, the chain with its
// key, one ALPN protocol.
class ServerConfig {
public:
    static Result<std::shared_ptr<const ServerConfig>> make(std::span<const std::vector<std::uint8_t>> chain,
                                                            const SecretBytes& private_key,
                                                            std::string alpn = std::string(kAlpn),
                                                            TransportConfig transport = transport_config());
    std::shared_ptr<detail::ServerCredentials> credentials;
    std::string alpn;
    TransportConfig transport;
};

// The Viewer's TLS side with the `Pinned` verifier: exactly one certificate,
// whose SHA-256 equals the pin; name, time and revocation are not looked at.
class ClientConfig {
public:
    static Result<ClientConfig> make(const Fingerprint& pin, std::string alpn = std::string(kAlpn),
                                     TransportConfig transport = transport_config());
    std::shared_ptr<detail::ClientCredentials> credentials;
    Fingerprint pin{};
    std::string alpn;
    std::string server_name = std::string(kDirectServerName);
    TransportConfig transport;
};

// How the peer closed a connection.
struct PeerClose {
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
};

// One connection. Dropping the last handle closes it at once (application
// code 0, no reason).
class Connection {
public:
    Connection() = default;
    explicit Connection(std::shared_ptr<detail::ConnectionState> state) : state_(std::move(state)) {}
    Connection(Connection&&) noexcept = default;
    Connection& operator=(Connection&&) noexcept;
    ~Connection();

    // Waits until the handshake completed or failed.
    asio::awaitable<Status> handshake();
    // Opens this side's stream (bidirectional unless asked otherwise); fails
    // when the peer's stream limit allows no more.
    Status open_stream(bool unidirectional = false);
    // Waits for the stream the peer opens.
    asio::awaitable<Status> accept_stream();
    // Queues all of `data` on the stream, waiting while the send window is full.
    asio::awaitable<Status> write_all(std::span<const std::uint8_t> data);
    // The same for the parts in order, taking over their bytes instead of
    // copying them (each is left empty).
    asio::awaitable<Status> write_owned(std::span<std::vector<std::uint8_t>> parts);
    // Reads exactly out.size() bytes of the stream.
    asio::awaitable<Status> read_exact(std::span<std::uint8_t> out);
    // Waits until the peer, an error or the idle time-out closed the connection.
    asio::awaitable<void> wait_closed();

    void close(std::uint64_t application_code, std::string_view reason);
    // Refuses an incoming connection (transport error CONNECTION_REFUSED).
    void refuse();

    bool is_closed() const;
    SocketAddress remote() const;
    std::optional<PeerClose> peer_close() const;
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    std::shared_ptr<detail::ConnectionState> state_;
};

class Endpoint {
public:
    Endpoint() = default;
    Endpoint(Endpoint&&) noexcept = default;
    Endpoint& operator=(Endpoint&&) noexcept;
    // Closes every connection still on it and the socket.
    ~Endpoint();

    // A client connection to `remote`, handshake not yet done.
    Result<Connection> connect(const SocketAddress& remote, const ClientConfig& config);
    // The next incoming connection (handshake not yet done); none once the
    // endpoint takes no more.
    asio::awaitable<std::optional<Connection>> accept();
    // Removes the server configuration: no further incoming connection.
    void stop_accepting();
    int native_handle() const;
    std::uint16_t port() const;
    explicit operator bool() const noexcept { return state_ != nullptr; }

private:
    friend Result<Endpoint> make_endpoint(std::optional<asio::any_io_executor>, SocketHandle,
                                          std::shared_ptr<const ServerConfig>);
    explicit Endpoint(std::shared_ptr<detail::EndpointState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::EndpointState> state_;
};

// An endpoint on `socket` (taken over), server when `server` is given. Without
// an executor the socket is closed and kNoRuntime returned.
Result<Endpoint> make_endpoint(std::optional<asio::any_io_executor> executor, SocketHandle socket,
                               std::shared_ptr<const ServerConfig> server);
// The same on the calling coroutine's runtime.
asio::awaitable<Result<Endpoint>> make_endpoint(SocketHandle socket, std::shared_ptr<const ServerConfig> server);

}  // namespace velmora::direct
