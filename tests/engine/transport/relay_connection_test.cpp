#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <thread>

#include "relay_servers.hpp"
#include "support/freed_memory.hpp"

namespace velmora::transport::test {
namespace {

using namespace std::chrono_literals;
using testing::host_headers;
using testing::run_async;
using testing::viewer_headers;

Packet bytes(std::string_view text) { return Packet(text.begin(), text.end()); }

using Ends = std::pair<Result<RelayConnection>, Result<RelayConnection>>;

// The Viewer's end, then the Host's.
asio::awaitable<Ends> connect_both(std::string server, std::string session, Environment env) {
    auto viewer = co_await connect_relay(server, session, viewer_headers(), env);
    auto host = co_await connect_relay(server, session, host_headers(), env);
    co_return Ends(std::move(viewer), std::move(host));
}

// Both ends at the same time, as a Viewer and a Host would.
asio::awaitable<Ends> connect_together(std::string server, std::string session, Environment env) {
    using namespace asio::experimental::awaitable_operators;
    auto [viewer, host] = co_await (connect_relay(server, session, viewer_headers(), env) &&
                                    connect_relay(server, session, host_headers(), env));
    co_return Ends(std::move(viewer), std::move(host));
}

// One message each way through the relay between the two ends.
asio::awaitable<Status> exchange(RelayConnection& viewer, RelayConnection& host) {
    const Packet hello = bytes("hello host"), answer = bytes("hello viewer");
    if (auto s = co_await write_packet(viewer, hello); !s) co_return s;
    auto got = co_await read_packet(host);
    if (!got) co_return std::unexpected(got.error());
    if (*got != hello) co_return fail("the Host got other bytes");
    if (auto s = co_await write_packet(host, answer); !s) co_return s;
    auto back = co_await read_packet(viewer);
    if (!back) co_return std::unexpected(back.error());
    if (*back != answer) co_return fail("the Viewer got other bytes");
    co_return Status{};
}

class RelayConnectionTest : public RelayServers {
protected:
    void expect_session_works(std::string server_address, Environment e) {
        auto [viewer, host] = runtime.run(connect_both(std::move(server_address), "session-1", std::move(e)));
        ASSERT_TRUE(viewer) << viewer.error().chain();
        ASSERT_TRUE(host) << host.error().chain();
        auto s = runtime.run(exchange(*viewer, *host));
        EXPECT_TRUE(s) << s.error().chain();
    }
};

TEST_F(RelayConnectionTest, WithoutARelayOriginTheServerItselfRelays) {
    answer_relay(R"({"relay":null})");
    expect_session_works(server_text(), env());
    EXPECT_EQ(server->stats().relay_openings, 2u);
    EXPECT_EQ(relay->stats().connections, 0u);
}

TEST_F(RelayConnectionTest, BothEndsMayConnectAtTheSameTime) {
    auto [viewer, host] = runtime.run(connect_together(server_text(), "session-1", env()));
    ASSERT_TRUE(viewer) << viewer.error().chain();
    ASSERT_TRUE(host) << host.error().chain();
    EXPECT_TRUE(runtime.run(exchange(*viewer, *host)));
    // Two lookups at the same time may both ask; both then use the relay.
    EXPECT_LE(server->stats().lookups, 2u);
    EXPECT_EQ(relay->stats().relay_openings, 2u);
}

TEST_F(RelayConnectionTest, AddressServersAreTheirOwnRelayWithoutALookup) {
    expect_session_works("https://127.0.0.1:" + std::to_string(port) + "/", env());
    // No resolver entry is needed for "localhost": the system resolver answers it.
    Environment system = env();
    system.resolver = {};
    expect_session_works("https://localhost:" + std::to_string(port), system);
    EXPECT_EQ(server->stats().lookups, 0u);
    EXPECT_EQ(server->stats().relay_openings, 4u);
}

TEST_F(RelayConnectionTest, Ipv6LoopbackServer) {
    auto v6 = testing::start_devserver(testing::with_hooks({.listen = "[::1]:0"}));
    Environment system = env();
    system.resolver = {};
    expect_session_works("https://[::1]:" + std::to_string(v6->endpoint().port()), system);
    EXPECT_EQ(v6->stats().relay_openings, 2u);
}

TEST_F(RelayConnectionTest, ALookedUpRelayIsUsedAndTheServerIsNotContactedForTheSession) {
    expect_session_works(server_text(), env());
    EXPECT_EQ(relay->stats().relay_openings, 2u);
    EXPECT_EQ(server->stats().relay_openings, 0u);
    EXPECT_EQ(server->stats().lookups, 1u);
}

TEST_F(RelayConnectionTest, ARelayRefusingTheCredentialsEndsTheAttempt) {
    for (unsigned status : {401u, 403u}) {
        fresh_cache();
        ASSERT_TRUE(relay->set_faults({.refuse_relay = status}));
        const auto relay_before = relay->stats().relay_openings;
        auto viewer = runtime.run(connect_relay(server_text(), "session-1", viewer_headers(), env()));
        ASSERT_FALSE(viewer);
        EXPECT_EQ(viewer.error().message(),
                  status == 401 ? "HTTP error: 401 Unauthorized" : "HTTP error: 403 Forbidden");
        EXPECT_EQ(server->stats().relay_openings, 0u) << "no fall-back to the server";
        // The cache still names the relay: the next attempt goes there again, without a lookup.
        const auto lookups = server->stats().lookups;
        EXPECT_FALSE(runtime.run(connect_relay(server_text(), "session-1", viewer_headers(), env())));
        EXPECT_EQ(relay->stats().relay_openings, relay_before + 2);
        EXPECT_EQ(server->stats().lookups, lookups);
    }
}

TEST_F(RelayConnectionTest, AFailingRelayFallsBackToTheServerAndIsAvoidedForFiveMinutes) {
    struct Fault {
        const char* what;
        devserver::Faults faults;
    };
    for (const auto& [what, faults] : {Fault{"stalled", {.stall_relay = true}}, Fault{"refusing", {.refuse_relay = 503}}}) {
        SCOPED_TRACE(what);
        fresh_cache();
        ASSERT_TRUE(relay->set_faults(faults));
        const auto server_before = server->stats().relay_openings;
        const auto started = std::chrono::steady_clock::now();
        expect_session_works(server_text(), env_with({.relay_connect = 300ms}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(server->stats().relay_openings, server_before + 2);

        const auto lookups = server->stats().lookups;
        const auto relay_openings = relay->stats().relay_openings;
        clock.advance(299s);
        expect_session_works(server_text(), env());
        EXPECT_EQ(server->stats().lookups, lookups) << "the empty entry stands for 300 s";
        EXPECT_EQ(relay->stats().relay_openings, relay_openings);

        clock.advance(2s);
        ASSERT_TRUE(relay->set_faults({}));
        expect_session_works(server_text(), env());
        EXPECT_EQ(server->stats().lookups, lookups + 1) << "after 300 s the relay is looked up again";
        EXPECT_EQ(relay->stats().relay_openings, relay_openings + 2);
    }
}

TEST_F(RelayConnectionTest, TheCredentialsLeaveNoCopyInFreedMemory) {
    // Made before the watches: building them leaves copies of their own.
    Headers viewer_credentials = viewer_headers(), host_credentials = host_headers();
    testing::FreedMemoryWatch token(testing::kViewerToken), secret(testing::kHostSecret);
    {
        auto viewer = runtime.run(connect_relay(server_text(), "session-1", std::move(viewer_credentials), env()));
        auto host = runtime.run(connect_relay(server_text(), "session-1", std::move(host_credentials), env()));
        ASSERT_TRUE(viewer && host);
        EXPECT_TRUE(runtime.run(exchange(*viewer, *host)));
    }
    EXPECT_EQ(token.leaks(), 0u);
    EXPECT_EQ(secret.leaks(), 0u);
    EXPECT_GT(token.freed(), 0u);
}

TEST_F(RelayConnectionTest, BadHeadersAreRefusedBeforeAnyNetworkActivity) {
    Headers headers = viewer_headers();
    headers.push_back({"x-note", SecretBytes(std::string_view("two\nlines"))});
    auto r = runtime.run(connect_websocket("https://127.0.0.1:" + std::to_string(port), "session-1", headers, env()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kInvalidHeaderValue);
    EXPECT_EQ(server->stats().connections, 0u);
}

TEST_F(RelayConnectionTest, HeaderValuesAreSentAsGivenAndALaterHeaderReplacesAnEarlierOne) {
    const std::string token = "tab\tand caf\xc3\xa9";
    server->accounts().add_viewer("other", SecretBytes(std::string_view(token)));
    const std::string origin = "https://127.0.0.1:" + std::to_string(port);
    Headers headers = viewer_headers("wrong token");
    headers.push_back({"Authorization", SecretBytes("Bearer " + token)});
    auto viewer = runtime.run(connect_websocket(origin, "session-1", std::move(headers), env()));
    EXPECT_TRUE(viewer) << viewer.error().chain();

    auto refused = runtime.run(connect_websocket(origin, "session-2", viewer_headers("wrong token"), env()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "HTTP error: 401 Unauthorized");
}

TEST_F(RelayConnectionTest, AServerWithAnUntrustedCertificateIsRefused) {
    const testing::TestCa other = testing::make_ca("untrusted");
    auto stranger = devserver::DevServer::create(
        {.listen = "127.0.0.1:0", .certificate = other.server_certificate, .private_key = other.server_key});
    ASSERT_TRUE(stranger);
    (*stranger)->start();
    auto r = runtime.run(connect_websocket((*stranger)->origin(), "session-1", viewer_headers(), env()));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
    EXPECT_EQ((*stranger)->stats().relay_openings, 0u);
}

TEST_F(RelayConnectionTest, TheServersNameIsCheckedAgainstItsCertificate) {
    Environment e = env();
    e.resolver = resolver_of({{"elsewhere.example", address("127.0.0.1")}});
    auto r = runtime.run(connect_websocket("https://elsewhere.example:" + std::to_string(port), "s", viewer_headers(), e));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("certificate verify failed"), std::string::npos) << r.error().message();
}

TEST_F(RelayConnectionTest, AnUnknownNameCannotBeResolved) {
    auto r = runtime.run(connect_websocket("https://nowhere.velmora.test", "s", viewer_headers(), env()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kNoAddress);
}

TEST_F(RelayConnectionTest, ACancelledConnectionAttemptEndsAtOnce) {
    ASSERT_TRUE(server->set_faults({.stall_relay = true}));
    const auto started = std::chrono::steady_clock::now();
    auto r = runtime.run(with_timeout(connect_websocket(server_text(), "s", viewer_headers(), env()), 200ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST_F(RelayConnectionTest, ACancelledRelayAttemptNeitherFallsBackNorMarksTheRelay) {
    ASSERT_TRUE(relay->set_faults({.stall_relay = true}));
    Environment patient = env();
    patient.timeouts.relay_connect = 10s;
    ASSERT_TRUE(runtime.run(relay_origin(server_text(), patient)));  // so only the relay attempt is cancelled
    const auto started = std::chrono::steady_clock::now();
    auto r = runtime.run(with_timeout(connect_relay(server_text(), "s", viewer_headers(), patient), 300ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The relay is still the cached answer: the next attempt goes there, not to the server.
    ASSERT_TRUE(relay->set_faults({}));
    EXPECT_TRUE(runtime.run(connect_relay(server_text(), "s", viewer_headers(), patient)));
    EXPECT_EQ(server->stats().relay_openings, 0u) << "no fall-back, then or now";
    EXPECT_EQ(server->stats().lookups, 1u);
}

TEST(TlsClientConfig, TrustsTheBuiltInRootsAndThePlatformsOrSslCertFile) {
    EXPECT_GT(builtin_root_count(), 100u);
    const testing::TestCa& ca = testing::test_ca();  // sets SSL_CERT_FILE
    auto store = root_store();
    ASSERT_TRUE(store);
    // The built-in roots and the one from SSL_CERT_FILE.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store.get());
    EXPECT_EQ(static_cast<std::size_t>(sk_X509_OBJECT_num(objects)), builtin_root_count() + 1) << ca.dir;
    // The platform's folder is looked up by hashed names: the system's is found when nothing is set.
    const char* file = std::getenv("SSL_CERT_FILE");
    const std::string kept = file;
    unsetenv("SSL_CERT_FILE");
    auto system = root_store();
    setenv("SSL_CERT_FILE", kept.c_str(), 1);
    EXPECT_GE(static_cast<std::size_t>(sk_X509_OBJECT_num(X509_STORE_get0_objects(system.get()))), builtin_root_count());

    auto tls = tls_client_config();
    ASSERT_TRUE(tls);
    SSL_CTX* ctx = (*tls)->native_handle();
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
    EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_3_VERSION);
    EXPECT_EQ(SSL_CTX_get_verify_mode(ctx), SSL_VERIFY_PEER);
}

// A TLS WebSocket peer that plays a script, for what the relay never does.
class ScriptedPeer {
public:
    using Script = std::function<asio::awaitable<void>(RelaySocket&)>;
    explicit ScriptedPeer(Script script) : script_(std::move(script)) {
        const testing::TestCa& ca = testing::test_ca();
        tls_.use_certificate_chain_file(ca.server_certificate.string());
        tls_.use_private_key_file(ca.server_key.string(), asio::ssl::context::pem);
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        asio::co_spawn(io_, serve(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedPeer() {
        io_.stop();
        thread_.join();
    }
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

private:
    asio::awaitable<void> serve() {
        auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
        if (ec) co_return;
        RelaySocket ws(TlsStream(std::move(socket), tls_));
        co_await ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
        co_await ws.async_accept(use_tuple);
        co_await script_(ws);
        // Go on reading (which answers a Close), then stay until stopped.
        boost::beast::flat_buffer buffer;
        for (;;) {
            auto [read_error, n] = co_await ws.async_read(buffer, use_tuple);
            if (read_error) break;
            buffer.clear();
        }
        asio::steady_timer wait(io_, asio::steady_timer::time_point::max());
        co_await wait.async_wait(use_tuple);
    }

    Script script_;
    asio::io_context io_;
    asio::ssl::context tls_{asio::ssl::context::tls_server};
    asio::ip::tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

asio::awaitable<void> send_binary(RelaySocket& ws, std::size_t size) {
    ws.binary(true);
    Packet data(size, 0x5a);
    co_await ws.async_write(asio::buffer(data), use_tuple);
}

Result<Packet> read_from(ScriptedPeer::Script script) {
    ScriptedPeer peer(std::move(script));
    return run_async([](std::string origin) -> asio::awaitable<Result<Packet>> {
        auto connection = co_await connect_websocket(origin, "s", viewer_headers());
        if (!connection) co_return std::unexpected(connection.error());
        co_return co_await read_packet(*connection);
    }(peer.origin()));
}

TEST(ReadPacket, PassesOverPingsAndPongsAndTakesBinaryUpTo65535Bytes) {
    auto got = read_from([](RelaySocket& ws) -> asio::awaitable<void> {
        co_await ws.async_ping({}, use_tuple);
        co_await ws.async_pong({}, use_tuple);
        co_await send_binary(ws, kMaxRelayMessage);
    });
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->size(), kMaxRelayMessage);

    auto empty = read_from([](RelaySocket& ws) -> asio::awaitable<void> { co_await send_binary(ws, 0); });
    ASSERT_TRUE(empty) << empty.error().chain();
    EXPECT_TRUE(empty->empty());
}

TEST(ReadPacket, EndsOnTextCloseOrTheEndOfTheStream) {
    struct Case {
        const char* what;
        ScriptedPeer::Script script;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"text",
         [](RelaySocket& ws) -> asio::awaitable<void> {
             ws.text(true);
             co_await ws.async_write(asio::buffer(std::string_view("hello")), use_tuple);
         },
         kPeerClosed},
        {"close",
         [](RelaySocket& ws) -> asio::awaitable<void> {
             co_await ws.async_close(boost::beast::websocket::close_code::normal, use_tuple);
         },
         kPeerClosed},
        {"TLS close",
         [](RelaySocket& ws) -> asio::awaitable<void> {
             co_await ws.next_layer().next_layer().async_shutdown(use_tuple);
         },
         kPeerDisconnected},
        {"TCP close",
         [](RelaySocket& ws) -> asio::awaitable<void> {
             boost::beast::get_lowest_layer(ws).close();
             co_return;
         },
         kPeerDisconnected},
    };
    for (const auto& c : cases) {
        auto got = read_from(c.script);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.expected) << c.what;
    }
}

TEST(ReadPacket, AMessageAbove65535BytesIsRefusedByTheWebSocketLayer) {
    auto got = read_from([](RelaySocket& ws) -> asio::awaitable<void> { co_await send_binary(ws, kMaxRelayMessage + 1); });
    // The WebSocket layer refuses it and ends the connection (its own error; TLS may report the ending).
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message(), kOversizedPacket);
}

TEST_F(RelayConnectionTest, WritePacketRefusesWhatThePeerWouldRefuse) {
    auto [viewer, host] = runtime.run(connect_both(server_text(), "session-1", env()));
    ASSERT_TRUE(viewer && host);
    const Packet too_large(kMaxRelayMessage + 1);
    auto s = runtime.run(write_packet(*viewer, too_large));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kOversizedPacket);
    // The connection is still whole.
    EXPECT_TRUE(runtime.run(exchange(*viewer, *host)));
}

}  // namespace
}  // namespace velmora::transport::test
