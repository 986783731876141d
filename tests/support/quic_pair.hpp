#pragma once
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// Two QUIC endpoints with one connection between them whose stream is open at
// both ends (the client has written one byte "x", which the server has read):
// on loopback, or (in a private network, where loopback is refused) on the
// addresses the direct path would offer.

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <memory>
#include <stdexcept>
#include <utility>

#include "engine/direct/quic.hpp"

namespace velmora::direct::testing {

struct QuicPair {
    Endpoint host, viewer;
    Connection server, client;
};

// One end: its endpoint and (once open) its connection.
struct QuicEnd {
    Endpoint endpoint;
    Connection connection;
};

// A new Host certificate and both ends' TLS settings for it.
struct QuicConfigs {
    std::shared_ptr<const ServerConfig> server;
    ClientConfig client;

    static QuicConfigs make(TransportConfig transport = transport_config()) {
        auto cert = make_host_certificate();
        if (!cert) throw std::runtime_error(cert.error().chain());
        const std::vector<std::vector<std::uint8_t>> chain = {cert->der};
        auto server = ServerConfig::make(chain, cert->private_key, std::string(kAlpn), transport);
        auto client = ClientConfig::make(cert->fingerprint, std::string(kAlpn), transport);
        if (!server || !client) throw std::runtime_error("no QUIC settings");
        return {std::move(*server), std::move(*client)};
    }
};

// An endpoint on the caller's runtime (a Host's when `server` is given) and the
// address it is reached at.
inline asio::awaitable<std::pair<Endpoint, SocketAddress>> make_quic_endpoint(
    bool loopback, std::shared_ptr<const ServerConfig> server) {
    auto socket = co_await gather_candidates(std::nullopt, loopback);
    if (!socket) throw std::runtime_error(socket.error().chain());
    const SocketAddress address = socket->candidates[0];
    auto endpoint = co_await make_endpoint(std::move(socket->socket), std::move(server));
    if (!endpoint) throw std::runtime_error("no endpoint");
    co_return std::pair{std::move(*endpoint), address};
}

// The Viewer's half of the opening: connect, handshake, open the stream, write "x".
inline asio::awaitable<Status> open_client_side(QuicEnd& end, SocketAddress host, const ClientConfig& config) {
    auto client = end.endpoint.connect(host, config);
    if (!client) co_return std::unexpected(client.error());
    end.connection = std::move(*client);
    if (auto s = co_await end.connection.handshake(); !s) co_return s;
    if (auto s = end.connection.open_stream(); !s) co_return s;
    const std::uint8_t x = 'x';
    co_return co_await end.connection.write_all(std::span(&x, 1));
}

// The Host's half: accept, handshake, accept the stream, read "x".
inline asio::awaitable<Status> open_server_side(QuicEnd& end) {
    auto incoming = co_await end.endpoint.accept();
    if (!incoming) co_return velmora::fail("no connection");
    end.connection = std::move(*incoming);
    if (auto s = co_await end.connection.handshake(); !s) co_return s;
    if (auto s = co_await end.connection.accept_stream(); !s) co_return s;
    std::array<std::uint8_t, 1> x{};
    co_return co_await end.connection.read_exact(x);
}

inline asio::awaitable<QuicPair> open_quic_pair(bool loopback = true, TransportConfig transport = transport_config()) {
    using namespace asio::experimental::awaitable_operators;
    const QuicConfigs configs = QuicConfigs::make(transport);
    // Each result named, never a temporary inside the awaited expression: g++ 12
    // destroys such a temporary twice.
    auto host_made = co_await make_quic_endpoint(loopback, configs.server);
    auto viewer_made = co_await make_quic_endpoint(loopback, nullptr);
    const SocketAddress address = host_made.second;
    QuicEnd host{std::move(host_made.first), {}};
    QuicEnd viewer{std::move(viewer_made.first), {}};
    auto connecting = open_client_side(viewer, address, configs.client);
    auto accepting = open_server_side(host);
    auto [a, b] = co_await (std::move(connecting) && std::move(accepting));
    if (!a || !b) throw std::runtime_error("the QUIC pair did not open");
    co_return QuicPair{std::move(host.endpoint), std::move(viewer.endpoint), std::move(host.connection),
                       std::move(viewer.connection)};
}

}  // namespace velmora::direct::testing
