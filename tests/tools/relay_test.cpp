// The development server's relay end to end: two real ends over TLS
// WebSockets on loopback, with session packets sent as they are (no Noise).

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <memory>
#include <random>
#include <thread>

#include "engine/core/base64.hpp"
#include "engine/json/json.hpp"
#include "https_client.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"

namespace velmora::devserver {
namespace {

using namespace std::chrono_literals;
using transport::kMaxSessionPacket;
using transport::Packet;
using transport::RelayConnection;
using transport::use_tuple;

// Packets of every kind (the first byte), in sizes up to the session packet limit,
// and the empty message that marks a switch of path.
std::vector<Packet> session_packets(std::uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<Packet> out;
    for (std::uint8_t kind = 1; kind <= 5; ++kind) {
        for (std::size_t size : {std::size_t{1}, std::size_t{18}, std::size_t{4096}, kMaxSessionPacket - 1,
                                 kMaxSessionPacket}) {
            Packet p(size);
            for (auto& b : p) b = static_cast<std::uint8_t>(random());
            p[0] = kind;
            out.push_back(std::move(p));
        }
    }
    out.emplace_back();
    return out;
}

asio::awaitable<Status> send_all(RelayConnection& to, const std::vector<Packet>& packets) {
    for (const Packet& p : packets)
        if (auto s = co_await transport::write_packet(to, p); !s) co_return s;
    co_return Status{};
}

asio::awaitable<Result<std::vector<Packet>>> receive(RelayConnection& from, std::size_t count) {
    std::vector<Packet> got;
    while (got.size() < count) {
        auto p = co_await transport::read_packet(from);
        if (!p) co_return std::unexpected(p.error());
        got.push_back(std::move(*p));
    }
    co_return got;
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(use_tuple);
}

class RelayTest : public ::testing::Test {
protected:
    Result<RelayConnection> open(Side side, std::string session = "session-1", transport::Headers headers = {}) {
        if (headers.empty()) headers = side == Side::viewer ? testing::viewer_headers() : testing::host_headers();
        return runtime.run(transport::connect_websocket(server->origin(), std::move(session), std::move(headers)));
    }
    RelayConnection connect(Side side, std::string session = "session-1") {
        auto c = open(side, std::move(session));
        if (!c) throw std::runtime_error(c.error().chain());
        return std::move(*c);
    }
    std::string refusal(Side side, std::string session, transport::Headers headers) {
        auto c = open(side, std::move(session), std::move(headers));
        return c ? "accepted" : c.error().message();
    }
    // The message of the error that the next read ends with.
    std::string read_error(RelayConnection& from) {
        auto p = runtime.run(transport::read_packet(from));
        return p ? "a packet arrived" : p.error().message();
    }
    // The hub forgets a session on its own thread once both ends are gone.
    bool sessions_become(std::size_t count) {
        for (int i = 0; i < 200; ++i) {
            if (server->relay_sessions() == count) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    testing::Runtime runtime;
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
};

TEST_F(RelayTest, PacketsOfEveryKindPassBothWaysInOrderAndUnchanged) {
    using namespace asio::experimental::awaitable_operators;
    RelayConnection host = connect(Side::host);
    RelayConnection viewer = connect(Side::viewer);
    const auto to_host = session_packets(1), to_viewer = session_packets(2);
    auto [sent_v, sent_h, got_h, got_v] =
        runtime.run(send_all(viewer, to_host) && send_all(host, to_viewer) && receive(host, to_host.size()) &&
                    receive(viewer, to_viewer.size()));
    ASSERT_TRUE(sent_v && sent_h);
    ASSERT_TRUE(got_h) << got_h.error().chain();
    ASSERT_TRUE(got_v) << got_v.error().chain();
    EXPECT_TRUE(*got_h == to_host);
    EXPECT_TRUE(*got_v == to_viewer);
}

TEST_F(RelayTest, WhatAnEndSendsBeforeTheOtherArrivesWaitsForIt) {
    using namespace asio::experimental::awaitable_operators;
    RelayConnection viewer = connect(Side::viewer);
    // More than the relay holds for an absent end: the Viewer is slowed, nothing is lost.
    std::vector<Packet> packets;
    for (int i = 0; i < 48; ++i) packets.push_back(Packet(kMaxSessionPacket, static_cast<std::uint8_t>(i)));
    std::optional<RelayConnection> host;
    auto late_host = [&]() -> asio::awaitable<Result<std::vector<Packet>>> {
        co_await pause(200ms);
        auto c = co_await transport::connect_websocket(server->origin(), "session-1", testing::host_headers());
        if (!c) co_return std::unexpected(c.error());
        host.emplace(std::move(*c));
        co_return co_await receive(*host, packets.size());
    };
    auto [sent, got] = runtime.run(send_all(viewer, packets) && late_host());
    ASSERT_TRUE(sent) << sent.error().chain();
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_TRUE(*got == packets);
}

TEST_F(RelayTest, WhenOneEndGoesTheOtherGetsWhatWasSentAndThenAClose) {
    RelayConnection host = connect(Side::host);
    std::optional<RelayConnection> viewer = connect(Side::viewer);
    const auto packets = session_packets(3);
    ASSERT_TRUE(runtime.run(send_all(*viewer, packets)));
    viewer.reset();  // the connection ends without a Close, as a crashed Viewer's would

    auto got = runtime.run(receive(host, packets.size()));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_TRUE(*got == packets);
    EXPECT_EQ(read_error(host), transport::kPeerClosed);
    EXPECT_TRUE(sessions_become(0));
}

TEST_F(RelayTest, ACutEndLeavesTheOtherClosed) {
    RelayConnection host = connect(Side::host);
    RelayConnection viewer = connect(Side::viewer);
    ASSERT_TRUE(server->drop("session-1", Side::host));
    EXPECT_EQ(read_error(host), transport::kPeerDisconnected);
    EXPECT_EQ(read_error(viewer), transport::kPeerClosed);
    EXPECT_TRUE(sessions_become(0));
}

// The Viewer's end of the session (sent just before the Viewer ends it with the server) still
// reaches the Host, which is then closed: a Host that lost it would take the end for a drop.
TEST_F(RelayTest, EndingTheSessionCutsTheViewerAndGivesTheHostWhatItSentAndThenAClose) {
    server->accounts().bind_session("session-1", std::string(testing::kViewerUser), std::string(testing::kTenantId),
                                    std::string(testing::kHostId));
    RelayConnection host = connect(Side::host);
    RelayConnection viewer = connect(Side::viewer);
    const auto packets = session_packets(4);
    ASSERT_TRUE(runtime.run(send_all(viewer, packets)));
    auto ended = runtime.run(testing::https_request(
        server->origin(), http::verb::post, "/v1/remote/sessions/session-1/end", "{}",
        {{"Authorization", "Bearer " + std::string(testing::kViewerToken)}, {"X-Tarnis", "1"}}));
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(ended->status, 200u) << ended->body;
    EXPECT_NE(read_error(viewer), "a packet arrived");
    auto got = runtime.run(receive(host, packets.size()));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_TRUE(*got == packets);
    EXPECT_EQ(read_error(host), transport::kPeerClosed);
    EXPECT_TRUE(sessions_become(0));

    // A Host that no Viewer came to is cut.
    server->accounts().bind_session("session-2", std::string(testing::kViewerUser), std::string(testing::kTenantId),
                                    std::string(testing::kHostId));
    RelayConnection alone = connect(Side::host, "session-2");
    ended = runtime.run(testing::https_request(
        server->origin(), http::verb::post, "/v1/remote/sessions/session-2/end", "{}",
        {{"Authorization", "Bearer " + std::string(testing::kViewerToken)}, {"X-Tarnis", "1"}}));
    ASSERT_TRUE(ended && ended->status == 200u);
    EXPECT_NE(read_error(alone), "a packet arrived");
}

// Once its Host refused the session, neither end is relayed: a Viewer that would wait there for
// the PC is told at once why not.
TEST_F(RelayTest, ASessionItsHostRefusedIsRelayedNoMore) {
    ASSERT_TRUE(server->set_host_noise(std::string(testing::kTenantId), std::string(testing::kHostId),
                                       HostNoise{base64::encode(std::string(32, 'h'))}));
    const std::vector<std::pair<std::string, std::string>> viewer_auth = {{"Authorization", "Bearer " + std::string(testing::kViewerToken)}, {"X-Tarnis", "1"}};
    auto made = runtime.run(testing::https_request(server->origin(), http::verb::post, "/v1/remote/sessions",
                                                   R"({"hostId":"host-1","viewerKey":")" + base64::encode(std::string(32, 'v')) + R"("})",
                                                   viewer_auth));
    ASSERT_TRUE(made && made->status == 200u) << (made ? made->body : made.error().chain());
    const std::string id = *json::from_text<json::Value>(made->body)->find("session")->find("id")->as_string();
    RelayConnection waiting = connect(Side::viewer, id);
    auto refused = runtime.run(testing::https_request(
        server->origin(), http::verb::post, "/v1/remote/hosts/host-1/sessions/" + id + "/events",
        R"({"kind":"consent.denied","detail":"User declined or consent timed out"})",
        {{"X-Tenant-Id", std::string(testing::kTenantId)}, {"X-Host-Secret", std::string(testing::kHostSecret)}}));
    ASSERT_TRUE(refused && refused->status == 200u) << (refused ? refused->body : refused.error().chain());
    EXPECT_EQ(read_error(waiting), transport::kPeerDisconnected);
    EXPECT_EQ(refusal(Side::viewer, id, testing::viewer_headers()), "HTTP error: 410 Gone");
}

// An end whose link went without a word (nothing read there: the relay's pings go unanswered) is
// cut once it has been silent for 15 s, and the other end, which answers them, is told as of an
// end that went, instead of waiting for it for good.
TEST_F(RelayTest, AnEndThatFallsSilentIsCutAndTheOtherToldAsOfAnEndThatWent) {
    RelayConnection host = connect(Side::host);
    RelayConnection viewer = connect(Side::viewer);
    int viewer_pings = 0;
    viewer.socket().control_callback([&](boost::beast::websocket::frame_type kind, boost::beast::string_view) {
        if (kind == boost::beast::websocket::frame_type::ping) ++viewer_pings;
    });
    EXPECT_EQ(read_error(viewer), transport::kPeerClosed);
    EXPECT_GE(viewer_pings, 1) << "the Viewer said nothing either, and was pinged";
    EXPECT_NE(read_error(host), "a packet arrived");
    EXPECT_TRUE(sessions_become(0));
}

// Ends that send nothing of their own for longer than that but answer the relay's pings are kept.
TEST_F(RelayTest, QuietEndsThatAnswerTheRelaysPingsAreKept) {
    using namespace asio::experimental::awaitable_operators;
    RelayConnection host = connect(Side::host);
    RelayConnection viewer = connect(Side::viewer);
    int pings[2] = {0, 0};
    for (RelayConnection* end : {&host, &viewer})
        end->socket().control_callback([&pings, i = end == &host ? 0 : 1](boost::beast::websocket::frame_type kind,
                                                                          boost::beast::string_view) {
            if (kind == boost::beast::websocket::frame_type::ping) ++pings[i];
        });
    const auto to_host = session_packets(7), to_viewer = session_packets(8);
    // Three pings each: both have been quiet for 15 s and more.
    auto after_the_pings = [&]() -> asio::awaitable<Status> {
        while (pings[0] < 3 || pings[1] < 3) co_await pause(100ms);
        if (auto s = co_await send_all(viewer, to_host); !s) co_return s;
        co_return co_await send_all(host, to_viewer);
    };
    auto [sent, got_h, got_v] =
        runtime.run(after_the_pings() && receive(host, to_host.size()) && receive(viewer, to_viewer.size()));
    ASSERT_TRUE(sent) << sent.error().chain();
    ASSERT_TRUE(got_h) << got_h.error().chain();
    ASSERT_TRUE(got_v) << got_v.error().chain();
    EXPECT_TRUE(*got_h == to_host);
    EXPECT_TRUE(*got_v == to_viewer);
}

TEST_F(RelayTest, TextIsNeverRelayed) {
    RelayConnection host = connect(Side::host);
    RelayConnection viewer = connect(Side::viewer);
    auto sent = runtime.run([](RelayConnection& c) -> asio::awaitable<bool> {
        c.socket().text(true);
        auto [ec, n] = co_await c.socket().async_write(asio::buffer(std::string_view("{\"type\":\"ready\"}")), use_tuple);
        co_return !ec;
    }(viewer));
    ASSERT_TRUE(sent);
    EXPECT_EQ(read_error(host), transport::kPeerClosed) << "the text must not arrive";
}

TEST_F(RelayTest, RefusesMissingOrWrongCredentialsAndStrangersToABoundSession) {
    server->accounts().add_host(std::string(testing::kTenantId), "host-2", SecretBytes(std::string_view("second")));
    server->accounts().add_viewer("colleague", SecretBytes(std::string_view("colleague-token")));
    // Host ids are unique only within a tenant: another tenant has a "host-2" too.
    server->accounts().add_host("tenant-2", "host-2", SecretBytes(std::string_view("other tenant")));
    server->accounts().bind_session("bound", "colleague", std::string(testing::kTenantId), "host-2");

    transport::Headers nothing;
    nothing.push_back({"x-note", SecretBytes(std::string_view("no credentials"))});
    transport::Headers both = testing::viewer_headers();
    for (auto& h : testing::host_headers()) both.push_back(std::move(h));
    transport::Headers basic;
    basic.push_back({"authorization", SecretBytes(std::string_view("Basic dXNlcjpwYXNz"))});
    transport::Headers second_host = testing::host_headers("second");
    second_host[1].value = SecretBytes(std::string_view("host-2"));
    transport::Headers same_id_other_tenant = testing::host_headers("other tenant");
    same_id_other_tenant[0].value = SecretBytes(std::string_view("tenant-2"));
    same_id_other_tenant[1].value = SecretBytes(std::string_view("host-2"));

    EXPECT_EQ(refusal(Side::viewer, "s", std::move(nothing)), "HTTP error: 401 Unauthorized");
    EXPECT_EQ(refusal(Side::viewer, "s", testing::viewer_headers("unknown")), "HTTP error: 401 Unauthorized");
    EXPECT_EQ(refusal(Side::viewer, "s", std::move(basic)), "HTTP error: 401 Unauthorized");
    EXPECT_EQ(refusal(Side::host, "s", testing::host_headers("wrong secret")), "HTTP error: 401 Unauthorized");
    EXPECT_EQ(refusal(Side::host, "s", std::move(both)), "HTTP error: 401 Unauthorized");
    EXPECT_EQ(refusal(Side::viewer, "bound", testing::viewer_headers()), "HTTP error: 403 Forbidden");
    EXPECT_EQ(refusal(Side::host, "bound", testing::host_headers()), "HTTP error: 403 Forbidden");
    EXPECT_EQ(refusal(Side::host, "bound", std::move(same_id_other_tenant)), "HTTP error: 403 Forbidden");
    EXPECT_EQ(refusal(Side::viewer, "bound", testing::viewer_headers("colleague-token")), "accepted");
    EXPECT_EQ(refusal(Side::host, "bound", std::move(second_host)), "accepted");
    EXPECT_TRUE(sessions_become(0));
}

TEST_F(RelayTest, EachEndOfASessionConnectsOnce) {
    std::optional<RelayConnection> first = connect(Side::viewer);
    EXPECT_EQ(refusal(Side::viewer, "session-1", {}), "HTTP error: 409 Conflict");
    first.reset();
    ASSERT_TRUE(sessions_become(0));
    // The Viewer reconnects: a new session waits for the Host.
    RelayConnection again = connect(Side::viewer);
    RelayConnection host = connect(Side::host);
    const auto packets = session_packets(4);
    ASSERT_TRUE(runtime.run(send_all(host, packets)));
    auto got = runtime.run(receive(again, packets.size()));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_TRUE(*got == packets);
}

TEST_F(RelayTest, SessionsAreApart) {
    using namespace asio::experimental::awaitable_operators;
    RelayConnection host_a = connect(Side::host, "a"), viewer_a = connect(Side::viewer, "a");
    RelayConnection host_b = connect(Side::host, "b"), viewer_b = connect(Side::viewer, "b");
    const auto to_a = session_packets(5), to_b = session_packets(6);
    auto [sa, sb, ga, gb] = runtime.run(send_all(viewer_a, to_a) && send_all(viewer_b, to_b) &&
                                        receive(host_a, to_a.size()) && receive(host_b, to_b.size()));
    ASSERT_TRUE(sa && sb && ga && gb);
    EXPECT_TRUE(*ga == to_a);
    EXPECT_TRUE(*gb == to_b);
}

TEST(DevServerHooks, ExistOnlyWithTheFlag) {
    testing::Runtime runtime;
    auto plain = testing::start_devserver();
    EXPECT_EQ(plain->set_faults({.refuse_relay = 403}).error().message(), kHooksDisabled);
    EXPECT_EQ(plain->drop("s", Side::host).error().message(), kHooksDisabled);
    auto answer = runtime.run(testing::https_request(plain->origin(), http::verb::post, "/v1/test/faults", "{}"));
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(answer->status, 404u);

    auto hooked = testing::start_devserver(testing::with_hooks());
    auto set = runtime.run(
        testing::https_request(hooked->origin(), http::verb::post, "/v1/test/faults", R"({"refuseRelay":403})"));
    ASSERT_TRUE(set);
    EXPECT_EQ(set->status, 200u);
    auto refused = runtime.run(transport::connect_websocket(hooked->origin(), "s", testing::viewer_headers()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "HTTP error: 403 Forbidden");
}

// The server's own sockets on its port: the listener, what it accepted, the reflector's.
std::vector<int> sockets_on(std::uint16_t port) {
    std::vector<int> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage address{};
        socklen_t size = sizeof address;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0 || address.ss_family != AF_INET)
            continue;
        if (ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port) == port) found.push_back(fd);
    }
    return found;
}

TEST(DevServerSockets, AreNotInheritedByProgramsStartedBesideIt) {
    testing::Runtime runtime;
    devserver::Options options;
    options.reflector = "127.0.0.1:0";
    auto server = testing::start_devserver(options);
    auto held = runtime.run(transport::connect_websocket(server->origin(), "s", testing::viewer_headers()));
    ASSERT_TRUE(held) << held.error().chain();
    const auto tcp = sockets_on(server->endpoint().port());
    const auto udp = sockets_on(server->reflector_endpoint()->port());
    ASSERT_EQ(tcp.size(), 2u) << "the listener and the accepted connection";
    ASSERT_EQ(udp.size(), 1u);
    for (const int fd : tcp) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
    EXPECT_TRUE(::fcntl(udp.front(), F_GETFD) & FD_CLOEXEC);
}

TEST(DevServerLookup, AnswersItsConfiguredRelayOrigin) {
    testing::Runtime runtime;
    devserver::Options options;
    options.relay_origin = "https://relay.velmora.test/";
    options.reflector = "relay.velmora.test:3478";
    auto server = testing::start_devserver(options);
    auto answer = runtime.run(
        testing::https_request(server->origin(), http::verb::get, "/v1/remote/relay-origin?accepts=alias"));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200u);
    EXPECT_EQ(answer->body, R"({"reflector":"relay.velmora.test:3478","relay":"https://relay.velmora.test/"})");

    auto own = testing::start_devserver();
    auto none = runtime.run(testing::https_request(own->origin(), http::verb::get, "/v1/remote/relay-origin?accepts=alias"));
    ASSERT_TRUE(none);
    EXPECT_EQ(none->body, R"({"reflector":null,"relay":null})");
    auto missing = runtime.run(testing::https_request(own->origin(), http::verb::get, "/v1/remote/nothing"));
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404u);
}

TEST(DevServerRelay, APlainRequestIsToldItWantsAWebSocket) {
    testing::Runtime runtime;
    auto server = testing::start_devserver();
    auto answer = runtime.run(testing::https_request(server->origin(), http::verb::get, "/v1/remote/relay/s"));
    ASSERT_TRUE(answer) << answer.error().chain();
    EXPECT_EQ(answer->status, 426u);
    EXPECT_EQ(answer->body, error_body(kWantsUpgrade));
    EXPECT_EQ(answer->content_type, "application/json");
}

// Whatever the server refuses, on a route or none, it answers {"message": TEXT}.
TEST(DevServerRefusals, EveryRefusalIsAJsonMessage) {
    testing::Runtime runtime;
    auto server = testing::start_devserver();
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const Headers upgrade = {{"Connection", "Upgrade"}, {"Upgrade", "websocket"},
                             {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}};
    auto with = [](Headers headers, std::string name, std::string value) {
        for (auto& [n, v] : headers)
            if (n == name) v = value;
        return headers;
    };
    Headers viewer = upgrade;
    viewer.emplace_back("Authorization", "Bearer " + std::string(testing::kViewerToken));
    struct Case {
        const char* name;
        http::verb method;
        std::string target;
        Headers headers;
        unsigned status;
        std::string message;
    };
    for (const Case& c : std::vector<Case>{
             {"the root", http::verb::get, "/", {}, 404, std::string(kNoSuchPath)},
             {"an unknown path", http::verb::get, "/v1/remote/nothing?x=1", {}, 404, std::string(kNoSuchPath)},
             {"a wrong method", http::verb::post, "/v1/remote/relay-origin", {}, 405, std::string(kWrongMethod)},
             {"a bad escape", http::verb::get, "/v1/remote/hosts/%zz/wait", {}, 400, std::string(kBadPath)},
             {"a plain relay GET", http::verb::get, "/v1/remote/relay/s", {}, 426, std::string(kWantsUpgrade)},
             {"a relay end without credentials", http::verb::get, "/v1/remote/relay/s", upgrade, 401, "Unauthorized"},
             {"a bad session id", http::verb::get, "/v1/remote/relay/a%01b", viewer, 400, "Invalid session id"},
             {"the handshake's own refusal", http::verb::get, "/v1/remote/relay/s",
              with(viewer, "Sec-WebSocket-Key", ""), 400, "The WebSocket handshake Sec-WebSocket-Key field is missing"},
             {"a wrong WebSocket version", http::verb::get, "/v1/remote/relay/s",
              with(viewer, "Sec-WebSocket-Version", "8"), 426,
              "The WebSocket handshake Sec-WebSocket-Version field is invalid"},
             {"a test hook without hooks", http::verb::post, "/v1/test/faults", {}, 404, std::string(kNoSuchPath)},
         }) {
        auto answer = runtime.run(testing::https_request(server->origin(), c.method, c.target, {}, c.headers));
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().chain();
        EXPECT_EQ(answer->status, c.status) << c.name;
        EXPECT_EQ(answer->content_type, "application/json") << c.name;
        auto body = json::from_text<json::Value>(answer->body);
        ASSERT_TRUE(body && body->find("message") && body->find("message")->is_string()) << c.name << ": " << answer->body;
        EXPECT_EQ(*body->find("message")->as_string(), c.message) << c.name;
    }

    auto hooked = testing::start_devserver(testing::with_hooks());
    auto bad = runtime.run(testing::https_request(hooked->origin(), http::verb::post, "/v1/test/drop", "{}"));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400u);
    EXPECT_EQ(bad->body, error_body("Expected a session and a side"));
}

// One line for each request answered: its method, its path without the query, its status.
TEST(DevServerLog, NamesEachAnsweredRequestWithoutQueriesHeadersOrBodies) {
    auto lines = std::make_shared<Guarded<std::vector<std::string>>>();
    Options options;
    options.log = [lines](std::string_view line) { lines->lock()->emplace_back(line); };
    auto server = testing::start_devserver(std::move(options));
    testing::Runtime runtime;
    const std::string secret = "query-secret-123";
    ASSERT_TRUE(runtime.run(testing::https_request(server->origin(), http::verb::get, "/v1/remote/relay-origin?accepts=alias")));
    ASSERT_TRUE(runtime.run(testing::https_request(server->origin(), http::verb::get, "/?token=" + secret)));
    ASSERT_TRUE(runtime.run(testing::https_request(
        server->origin(), http::verb::post, "/v1/remote/hosts/" + std::string(testing::kHostId) + "/heartbeat",
        R"({"screens":"body-secret"})",
        {{"X-Tenant-Id", std::string(testing::kTenantId)}, {"X-Host-Secret", std::string(testing::kHostSecret)}})));
    {
        auto host = runtime.run(transport::connect_websocket(server->origin(), "s", testing::host_headers()));
        ASSERT_TRUE(host) << host.error().chain();
        auto stranger = runtime.run(transport::connect_websocket(server->origin(), "s", testing::viewer_headers("wrong")));
        ASSERT_FALSE(stranger);
    }
    const std::vector<std::string> got = *lines->lock();
    EXPECT_EQ(got, (std::vector<std::string>{"GET /v1/remote/relay-origin 200", "GET / 404",
                                             "POST /v1/remote/hosts/host-1/heartbeat 400",
                                             "GET /v1/remote/relay/s 101", "GET /v1/remote/relay/s 401"}));
    for (const std::string& line : got)
        for (const std::string_view kept_out : {std::string_view(secret), testing::kHostSecret, std::string_view("body-secret")})
            EXPECT_EQ(line.find(kept_out), std::string::npos) << line;
}

// Connections of the last run linger (TIME_WAIT) after a stop; a restart must not wait for them.
TEST(DevServerListen, RestartsAtOnceOnThePortItLeft) {
    auto first = testing::start_devserver();
    const auto endpoint = first->endpoint();
    asio::io_context io;
    asio::ip::tcp::socket client(io);
    client.connect(endpoint);
    for (int i = 0; i < 500 && first->stats().connections == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(first->stats().connections, 1u);
    first.reset();  // the server closes its end first
    client.close();

    devserver::Options again;
    again.listen = "127.0.0.1:" + std::to_string(endpoint.port());
    auto second = testing::start_devserver(again);
    EXPECT_EQ(second->endpoint().port(), endpoint.port());
}

TEST(DevServerListen, OnlyOnLoopback) {
    EXPECT_TRUE(parse_listen_address("127.0.0.1:8443"));
    EXPECT_TRUE(parse_listen_address("127.1.2.3:0"));
    EXPECT_TRUE(parse_listen_address("[::1]:8443"));
    EXPECT_EQ(parse_listen_address("0.0.0.0:8443").error().message(),
              "The development server listens only on loopback addresses");
    EXPECT_EQ(parse_listen_address("[::]:8443").error().message(),
              "The development server listens only on loopback addresses");
    EXPECT_FALSE(parse_listen_address("localhost:8443"));
    EXPECT_FALSE(parse_listen_address("127.0.0.1:65536"));
    EXPECT_FALSE(parse_listen_address("127.0.0.1"));
}

}  // namespace
}  // namespace velmora::devserver
