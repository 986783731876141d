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

#include <stdexcept>

#include "engine/direct/quic.hpp"

namespace velmora::direct::testing {

struct QuicPair {
    Endpoint host, viewer;
    Connection server, client;
};

inline asio::awaitable<Status> open_client_side(QuicPair& pair) {
    if (auto s = co_await pair.client.handshake(); !s) co_return s;
    if (auto s = pair.client.open_stream(); !s) co_return s;
    const std::uint8_t x = 'x';
    co_return co_await pair.client.write_all(std::span(&x, 1));
}

inline asio::awaitable<Status> open_server_side(QuicPair& pair) {
    auto incoming = co_await pair.host.accept();
    if (!incoming) co_return velmora::fail("no connection");
    pair.server = std::move(*incoming);
    if (auto s = co_await pair.server.handshake(); !s) co_return s;
    if (auto s = co_await pair.server.accept_stream(); !s) co_return s;
    std::array<std::uint8_t, 1> x{};
    co_return co_await pair.server.read_exact(x);
}

inline asio::awaitable<QuicPair> open_quic_pair(bool loopback = true) {
    using namespace asio::experimental::awaitable_operators;
    auto cert = make_host_certificate();
    if (!cert) throw std::runtime_error(cert.error().chain());
    const std::vector<std::vector<std::uint8_t>> chain = {cert->der};
    auto server_config = ServerConfig::make(chain, cert->private_key);
    auto client_config = ClientConfig::make(cert->fingerprint);
    auto host_socket = co_await gather_candidates(std::nullopt, loopback);
    auto viewer_socket = co_await gather_candidates(std::nullopt, loopback);
    QuicPair pair;
    auto host = co_await make_endpoint(std::move(host_socket->socket), *server_config);
    auto viewer = co_await make_endpoint(std::move(viewer_socket->socket), nullptr);
    if (!host || !viewer) throw std::runtime_error("no endpoint");
    pair.host = std::move(*host);
    pair.viewer = std::move(*viewer);
    auto client = pair.viewer.connect(host_socket->candidates[0], *client_config);
    if (!client) throw std::runtime_error(client.error().chain());
    pair.client = std::move(*client);
    auto [a, b] = co_await (open_client_side(pair) && open_server_side(pair));
    if (!a || !b) throw std::runtime_error("the QUIC pair did not open");
    co_return pair;
}

}  // namespace velmora::direct::testing
