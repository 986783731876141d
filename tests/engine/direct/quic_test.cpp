/*
 * Makes QUIC connections between a host and a viewer endpoint over loopback, and checks when the
 * viewer's certificate pin lets them succeed. connect_once builds both endpoints in one Runtime
 * and runs call_one against serve_one: handshake, one stream, "ping", "pong", then a close by the
 * client. Each side reports its own Status, and the tests compare the two in an Outcome. The last
 * two tests open no connection; they cover the contents of a host's offer and what happens to the
 * socket when there is no runtime.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <fcntl.h>

#include <string>
#include <vector>

#include "engine/direct/endpoint.hpp"
#include "engine/direct/quic.hpp"
#include "support/async.hpp"

namespace velmora::direct {
namespace {

using namespace asio::experimental::awaitable_operators;
using testing::Runtime;

// A view without a copy. The text must outlive the awaited write that uses it, which the string
// literals passed here do.
std::span<const std::uint8_t> bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Outcome {
    Status client;
    Status server;
};

// Mirrors call_one step by step; changing the order on one side leaves the other waiting for bytes
// or a stream that does not come.
asio::awaitable<Status> serve_one(Endpoint& endpoint) {
    auto incoming = co_await endpoint.accept();
    // Also the way out after a refused handshake: stop_accepting ends the wait with no connection,
    // and the server side reports a failure.
    if (!incoming) co_return fail("no incoming connection");
    Connection c = std::move(*incoming);
    if (auto s = co_await c.handshake(); !s) co_return s;
    if (auto s = co_await c.accept_stream(); !s) co_return s;
    std::array<std::uint8_t, 4> ping{};
    if (auto s = co_await c.read_exact(ping); !s) co_return s;
    if (std::string_view(reinterpret_cast<const char*>(ping.data()), 4) != "ping") co_return fail("wrong bytes");
    if (auto s = co_await c.write_all(bytes("pong")); !s) co_return s;
    // The client closes after it has read the pong, so waiting here keeps the connection alive
    // until the reply has arrived.
    co_await c.wait_closed();
    co_return Status{};
}

// The endpoint and config are held by reference across suspensions, so the caller must keep both
// alive until this coroutine ends.
asio::awaitable<Status> call_one(Endpoint& endpoint, SocketAddress to, const ClientConfig& config) {
    auto c = endpoint.connect(to, config);
    if (!c) co_return std::unexpected(c.error());
    if (auto s = co_await c->handshake(); !s) co_return s;
    if (auto s = c->open_stream(); !s) co_return s;
    // The peer may open one bidirectional stream and no unidirectional one.
    if (c->open_stream()) co_return fail("a second bidirectional stream was allowed");
    if (c->open_stream(true)) co_return fail("a unidirectional stream was allowed");
    if (auto s = co_await c->write_all(bytes("ping")); !s) co_return s;
    std::array<std::uint8_t, 4> pong{};
    if (auto s = co_await c->read_exact(pong); !s) co_return s;
    // Releases the server, which is waiting for this close.
    c->close(0, "done");
    co_return Status{};
}

Outcome connect_once(std::shared_ptr<const ServerConfig> server_config, const ClientConfig& client_config) {
    Runtime rt;
    // The lambda's captures live in the closure, not in the coroutine. The closure is a temporary
    // that lasts until rt.run returns, which is long enough.
    return rt.run([&]() -> asio::awaitable<Outcome> {
        auto host_socket = co_await gather_candidates(std::nullopt, true);
        auto viewer_socket = co_await gather_candidates(std::nullopt, true);
        auto host = co_await make_endpoint(std::move(host_socket->socket), server_config);
        // The viewer only connects, so it gets no server configuration.
        auto viewer = co_await make_endpoint(std::move(viewer_socket->socket), nullptr);
        if (!host || !viewer) throw std::runtime_error("no endpoint");
        // Held in a named variable because the running coroutine reads its captures through this
        // closure.
        auto client_side = [&]() -> asio::awaitable<Status> {
            Status s = co_await call_one(*viewer, host_socket->candidates[0], client_config);
            host->stop_accepting();  // a refused handshake never reaches the accept queue
            co_return s;
        };
        // The operator waits for both sides. A failed Status is an ordinary value and cancels
        // nothing, so a refusal on one side still lets the other deliver its own result.
        auto [client, server] = co_await (client_side() && serve_one(*host));
        co_return Outcome{std::move(client), std::move(server)};
    }(), std::chrono::seconds(20));
}

std::shared_ptr<const ServerConfig> server_for(const HostCertificate& leaf, const HostCertificate* extra = nullptr,
                                               std::string alpn = std::string(kAlpn)) {
    // TLS expects the server's own certificate first, with any further ones after it. The private
    // key has to belong to that first one.
    std::vector<std::vector<std::uint8_t>> chain = {leaf.der};
    if (extra) chain.push_back(extra->der);
    auto config = ServerConfig::make(chain, leaf.private_key, std::move(alpn));
    EXPECT_TRUE(config) << config.error().chain();
    return *config;
}

ClientConfig pinned(const Fingerprint& pin) {
    auto config = ClientConfig::make(pin);
    EXPECT_TRUE(config) << config.error().chain();
    return *config;
}

TEST(DirectQuic, PinnedCertificateOpensTheOneStream) {
    auto cert = make_host_certificate();
    ASSERT_TRUE(cert) << cert.error().chain();
    // The plain success case: the pin is taken from the very certificate the server presents, and
    // both sides must finish the ping and pong.
    const Outcome got = connect_once(server_for(*cert), pinned(cert->fingerprint));
    EXPECT_TRUE(got.client) << got.client.error().chain();
    EXPECT_TRUE(got.server) << got.server.error().chain();
}

TEST(DirectQuic, CertificatesThatDoNotMatchThePinAreRefused) {
    auto cert = make_host_certificate();
    ASSERT_TRUE(cert);
    // The same key with another serial number has another fingerprint.
    auto reissued = make_certificate(cert->private_key, kDirectServerName);
    ASSERT_TRUE(reissued);
    EXPECT_NE(reissued->fingerprint, cert->fingerprint);
    // The pinned certificate with an intermediate after it.
    auto authority_key = make_host_certificate();
    ASSERT_TRUE(authority_key);
    auto authority = make_certificate(authority_key->private_key, "authority.velmora.invalid");
    ASSERT_TRUE(authority);
    auto leaf = make_certificate(cert->private_key, kDirectServerName, &*authority);
    ASSERT_TRUE(leaf);

    struct Case {
        const char* name;
        std::shared_ptr<const ServerConfig> server;
        Fingerprint pin;
    };
    // The first case pins the old certificate while the server shows a new one with the same key,
    // so matching the key is not enough. The second pins the presented leaf correctly, which
    // leaves the additional certificate as the reason for refusal.
    const std::vector<Case> cases = {
        {"re-issued", server_for(*reissued), cert->fingerprint},
        {"extra certificate in the chain", server_for(*leaf, &*authority), leaf->fingerprint},
    };
    for (const Case& c : cases) {
        const Outcome got = connect_once(c.server, pinned(c.pin));
        ASSERT_FALSE(got.client) << c.name;
        EXPECT_EQ(got.client.error().message(), kCertificateRefused) << c.name;
        // The server must not end with a success of its own, whether it saw a failed handshake or
        // no connection.
        EXPECT_FALSE(got.server) << c.name;
    }
}

TEST(DirectQuic, NameIsNotCheckedOnlyTheHash) {
    auto key = make_host_certificate();
    ASSERT_TRUE(key);
    auto other_name = make_certificate(key->private_key, "someone.else.example");
    ASSERT_TRUE(other_name);
    // The pin matches this certificate, so its foreign name is the one thing that could have
    // caused a refusal.
    const Outcome got = connect_once(server_for(*other_name), pinned(other_name->fingerprint));
    EXPECT_TRUE(got.client) << got.client.error().chain();
}

TEST(DirectQuic, NoCommonAlpnFailsTheHandshake) {
    auto cert = make_host_certificate();
    ASSERT_TRUE(cert);
    // Certificate and pin agree here; the failure comes from the protocol name alone.
    const Outcome got = connect_once(server_for(*cert, nullptr, "other/1"), pinned(cert->fingerprint));
    EXPECT_FALSE(got.client);
    EXPECT_FALSE(got.server);
}

TEST(DirectQuic, EachOfferHasItsOwnCertificateAndToken) {
    Runtime rt;
    auto one = rt.run([]() -> asio::awaitable<Result<HostEndpoint>> {
        auto s = co_await gather_candidates(std::nullopt, true);
        co_return co_await host_endpoint_config(std::move(*s));
    }());
    auto two = rt.run([]() -> asio::awaitable<Result<HostEndpoint>> {
        auto s = co_await gather_candidates(std::nullopt, true);
        co_return co_await host_endpoint_config(std::move(*s));
    }());
    ASSERT_TRUE(one) << one.error().chain();
    ASSERT_TRUE(two) << two.error().chain();
    EXPECT_NE(one->certificate, two->certificate);
    EXPECT_FALSE(one->token == two->token);
    EXPECT_TRUE(one->probe_socket.valid());
    // The probe socket is a descriptor of its own, separate from the one the endpoint uses.
    EXPECT_NE(one->probe_socket.get(), one->endpoint.native_handle());
    const json::Value reply = write_reply(*one);
    auto read = read_reply(reply);
    // Loopback candidates are refused by the list rules, which the reply reader applies.
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Invalid direct address");
}

TEST(DirectQuic, NoRuntimeClosesTheSocket) {
    Runtime rt;
    auto s = rt.run(gather_candidates(std::nullopt, true));
    ASSERT_TRUE(s);
    // The number is saved before the move, since the socket object gives up its descriptor.
    const int fd = s->socket.get();
    auto got = make_endpoint(std::nullopt, std::move(s->socket), nullptr);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kNoRuntime);
    // fcntl returns -1 for a closed descriptor. Open nothing between make_endpoint and this check:
    // the kernel could hand out the same number again and the call would succeed.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

}  // namespace
}  // namespace velmora::direct
