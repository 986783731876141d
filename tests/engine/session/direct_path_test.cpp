// The move off the relay end to end, in a private network (the address rules
// refuse loopback): the development server's TLS relay, the Noise channel on
// top, the Viewer's offer and the Host's accept on real QUIC endpoints, and
// session traffic that keeps flowing in both directions while the path moves.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/core/base64.hpp"
#include "engine/direct/path.hpp"
#include "engine/json/json.hpp"
#include "engine/session/direct_path.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay_origin.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/netns.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif

namespace velmora::session {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using direct::RelayMessage;
using transport::Packet;

// Test framing inside the Noise plaintext: data packets carry a sequence
// number; the Viewer's command is 'C' and its JSON; Host messages are the
// Host's kind-2 packets.
constexpr std::uint8_t kData = 0xD0;
constexpr std::uint8_t kCommand = 'C';
constexpr std::uint8_t kHostMessage = 2;
constexpr std::uint32_t kPackets = 400;
const std::string kServer = "https://velmora.test";

Packet data_packet(std::uint32_t seq) {
    Packet p(1000 + seq % 3000, static_cast<std::uint8_t>(seq));
    p[0] = kData;
    p[1] = static_cast<std::uint8_t>(seq >> 24);
    p[2] = static_cast<std::uint8_t>(seq >> 16);
    p[3] = static_cast<std::uint8_t>(seq >> 8);
    p[4] = static_cast<std::uint8_t>(seq);
    return p;
}
std::uint32_t seq_of(const Packet& p) {
    return std::uint32_t(p[1]) << 24 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 8 | p[4];
}

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(transport::use_tuple);
}

// One end of the session: its path and channel, and what it saw.
struct End {
    std::unique_ptr<direct::PathSink> sink;
    std::unique_ptr<direct::PathStream> stream;
    std::optional<direct::PathSwitch> path_switch;
    std::optional<transport::NoiseChannel> channel;
    std::vector<std::uint32_t> received;
    std::optional<Error> failure;
};

asio::awaitable<Status> open_end(End& end, const std::string& origin, bool viewer, const transport::StaticKeyPair& own,
                                 const std::string& expected) {
    // Named, not a temporary in the awaited call: g++ 12 destroys such a temporary twice.
    transport::Headers headers = viewer ? testing::viewer_headers() : testing::host_headers();
    auto relay = co_await transport::connect_websocket(origin, "direct-session", std::move(headers));
    if (!relay) co_return std::unexpected(relay.error());
    auto channel = co_await transport::noise_handshake(*relay, viewer, own, expected,
                                                       transport::session_prologue("direct-session"));
    if (!channel) co_return std::unexpected(channel.error());
    end.channel.emplace(std::move(*channel));
    auto path = direct::switchable_path(direct::relay_port(std::move(*relay)),
                                        viewer ? direct::PathSide::Viewer : direct::PathSide::Host,
                                        co_await asio::this_coro::executor);
    end.sink = std::move(path.sink);
    end.stream = std::move(path.stream);
    end.path_switch.emplace(std::move(path.path_switch));
    co_return Status{};
}

// Sends the data packets, with whatever control packets the side queues in between.
asio::awaitable<void> writer(End& end, QueueReceiver<Packet>& control) {
    for (std::uint32_t seq = 0; seq < kPackets;) {
        Packet plain;
        if (auto c = control.try_receive())
            plain = std::move(*c);
        else
            plain = data_packet(seq++);
        auto message = end.channel->encrypt(plain);
        if (!message) co_return end.failure.emplace(message.error()), void();
        if (auto s = co_await end.sink->send(RelayMessage::binary(std::move(*message))); !s)
            co_return end.failure.emplace(s.error()), void();
        co_await sleep_for(1ms);
    }
    // Late control packets (a reply after the last data packet) still go out.
    for (int i = 0; i < 200; ++i) {
        if (auto c = control.try_receive()) {
            auto message = end.channel->encrypt(*c);
            if (message) co_await end.sink->send(RelayMessage::binary(std::move(*message)));
        }
        co_await sleep_for(5ms);
    }
}

// Reads until every data packet arrived; hands control packets to `on_control`.
template <class OnControl>
asio::awaitable<void> reader(End& end, OnControl on_control) {
    while (end.received.size() < kPackets) {
        auto item = co_await end.stream->next();
        if (!item) co_return end.failure.emplace("relay ended"), void();
        if (!*item) co_return end.failure.emplace(item->error()), void();
        auto plain = end.channel->decrypt(std::move((*item)->payload));
        if (!plain) co_return end.failure.emplace(plain.error()), void();
        if (!plain->empty() && (*plain)[0] == kData)
            end.received.push_back(seq_of(*plain));
        else
            on_control(std::move(*plain));
    }
}

struct Scenario {
    // Changes the Host's reply before the Viewer reads it.
    std::function<void(json::Value&)> edit_reply;
    std::chrono::milliseconds stagger{60};
};

struct Outcome {
    End viewer, host;
    Result<std::string> offer = fail("not run");
    std::vector<std::string> audits;
};

asio::awaitable<int> run_session(std::string origin, const Scenario& scenario, Outcome& out) {
    auto ex = co_await asio::this_coro::executor;
    auto viewer_keys = transport::generate_static_keypair();
    auto host_keys = transport::generate_static_keypair();
    auto [opened_viewer, opened_host] =
        co_await (open_end(out.viewer, origin, true, *viewer_keys, host_keys->public_key) &&
                  open_end(out.host, origin, false, *host_keys, viewer_keys->public_key));
    if (!opened_viewer || !opened_host) {
        ADD_FAILURE() << "session did not open";
        co_return 0;
    }
    // A relay-origin entry for the (non-loopback) server: no relay, no reflector.
    static transport::RelayOriginCache cache;
    cache.store(kServer, {std::chrono::steady_clock::now() + 1h, std::nullopt, std::nullopt});
    transport::Environment env;
    env.relay_cache = &cache;

    auto [commands_tx, commands_rx] = bounded_queue<Command>(16);
    auto [viewer_control_tx, viewer_control_rx] = bounded_queue<Packet>(16);
    auto [host_outgoing_tx, host_outgoing_rx] = bounded_queue<Packet>(16);
    auto [reply_tx, reply_rx] = direct::one_shot<json::Value>(ex);
    auto [offer_tx, offer_rx] = direct::one_shot<std::vector<std::string>>(ex);

    OfferOptions offer_options{.env = env};
    offer_options.stagger = scenario.stagger;
    AcceptOptions accept_options{.env = env};
    AuditSink audit = [&out](std::string_view event, std::string message) -> asio::awaitable<Status> {
        out.audits.push_back(std::string(event) + ": " + message);
        co_return Status{};
    };

    // The Viewer's session loop turns its queued commands into packets.
    auto command_pump = [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2000; ++i) {
            if (auto c = commands_rx.try_receive()) {
                const auto& d = std::get<command::Direct>(*c);
                json::Array texts(d.candidates.begin(), d.candidates.end());
                const std::string text = json::to_text(json::Value(json::object({{"candidates", texts}})));
                Packet p{kCommand};
                p.insert(p.end(), text.begin(), text.end());
                viewer_control_tx.try_send(std::move(p));
                co_return;
            }
            co_await sleep_for(1ms);
        }
    };
    std::optional<direct::OneShotSender<json::Value>> reply_slot(std::move(reply_tx));
    std::optional<direct::OneShotSender<std::vector<std::string>>> offer_slot(std::move(offer_tx));
    auto on_viewer_control = [&](Packet p) {
        if (p.empty() || p[0] != kHostMessage || !reply_slot) return;
        auto v = json::from_text<json::Value>(std::string_view(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1));
        if (!v) return;
        if (scenario.edit_reply) scenario.edit_reply(*v);
        reply_slot->send(std::move(*v));
        reply_slot.reset();
    };
    auto on_host_control = [&](Packet p) {
        if (p.empty() || p[0] != kCommand || !offer_slot) return;
        auto v = json::from_text<json::Value>(std::string_view(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1));
        std::vector<std::string> texts;
        for (const auto& c : *v->find("candidates")->as_array()) texts.push_back(*c.as_string());
        offer_slot->send(std::move(texts));
        offer_slot.reset();
    };
    auto offer = [&]() -> asio::awaitable<void> {
        out.offer = co_await offer_direct_path(std::move(*out.viewer.path_switch), kServer, commands_tx,
                                               std::move(reply_rx), offer_options);
    };
    // Each operation is made before the awaited expression: g++ 12 mishandles
    // temporaries (the copied arguments) inside a co_await expression.
    auto offering = offer();
    auto pumping = command_pump();
    auto viewer_writing = writer(out.viewer, viewer_control_rx);
    auto viewer_reading = reader(out.viewer, on_viewer_control);
    auto host_writing = writer(out.host, host_outgoing_rx);
    auto host_reading = reader(out.host, on_host_control);
    auto accepting = accept_direct_path(std::move(offer_rx), kServer, true, host_outgoing_tx, audit,
                                        std::move(*out.host.path_switch), accept_options);
    co_await (std::move(offering) && std::move(pumping) && std::move(viewer_writing) && std::move(viewer_reading) &&
              std::move(host_writing) && std::move(host_reading) && std::move(accepting));
    co_return 0;
}

// Runs the session and checks its outcome while the runtime that owns its
// connections still exists.
void run(const Scenario& scenario, const std::function<void(const Outcome&)>& check) {
    auto server = testing::start_devserver();
    testing::Runtime rt;
    Outcome out;
    rt.run(run_session(server->origin(), scenario, out), 60s);
    check(out);
}

void expect_in_order(const End& end, const char* side) {
    EXPECT_FALSE(end.failure) << side << ": " << end.failure->chain();
    ASSERT_EQ(end.received.size(), kPackets) << side;
    for (std::uint32_t i = 0; i < kPackets; ++i) ASSERT_EQ(end.received[i], i) << side;
}

TEST(DirectSwitchOver, TrafficMovesOntoTheDirectPathInBothDirectionsWithoutLoss) {
    VELMORA_IN_PRIVATE_NETWORK([] {
        run({}, [](const Outcome& out) {
            ASSERT_TRUE(out.offer) << out.offer.error().chain();
            EXPECT_EQ(*out.offer, direct::kSameNetworkLabel);
            expect_in_order(out.viewer, "viewer");
            expect_in_order(out.host, "host");
            EXPECT_TRUE(out.viewer.sink->switched() && out.viewer.stream->switched());
            EXPECT_TRUE(out.host.sink->switched() && out.host.stream->switched());
            ASSERT_EQ(out.audits.size(), 1u);
            EXPECT_EQ(out.audits[0], "session.direct: The session moved off the relay onto a direct path: " +
                                         std::string(direct::kSameNetworkLabel));
        });
    });
}

TEST(DirectSwitchOver, TwoRoutesToOneHostSocketGiveExactlyOneWinner) {
    VELMORA_IN_PRIVATE_NETWORK([] {
        // The Host's socket listens on every address: its second address is a
        // second route to the same socket, tried at the same moment.
        Scenario s;
        s.stagger = 0ms;
        s.edit_reply = [](json::Value& v) {
            auto& list = *(*v.as_object())["candidates"].as_array();
            const std::string first = *list[0].as_string();
            list.emplace_back(std::string(testing::kNetB) + first.substr(first.find(':')));
        };
        run(s, [](const Outcome& out) {
            ASSERT_TRUE(out.offer) << out.offer.error().chain();
            expect_in_order(out.viewer, "viewer");
            expect_in_order(out.host, "host");
            EXPECT_EQ(out.audits.size(), 1u);
        });
    });
}

TEST(DirectSwitchOver, AWrongFingerprintKeepsTheSessionOnTheRelay) {
    VELMORA_IN_PRIVATE_NETWORK([] {
        Scenario s;
        s.edit_reply = [](json::Value& v) { (*v.as_object())["certificate"] = std::string(43, 'A') + "="; };
        run(s, [](const Outcome& out) {
            ASSERT_FALSE(out.offer);
            EXPECT_EQ(out.offer.error().message(), direct::kCertificateRefused);
            expect_in_order(out.viewer, "viewer");
            expect_in_order(out.host, "host");
            EXPECT_FALSE(out.viewer.sink->switched());
            EXPECT_FALSE(out.host.stream->switched());
            EXPECT_TRUE(out.audits.empty());
        });
    });
}

TEST(DirectSwitchOver, AWrongTokenIsNeverAccepted) {
    VELMORA_IN_PRIVATE_NETWORK([] {
        Scenario s;
        s.edit_reply = [](json::Value& v) { (*v.as_object())["token"] = base64::encode(std::string(32, 'B')); };
        run(s, [](const Outcome& out) {
            ASSERT_FALSE(out.offer);
            // The Host writes no acceptance byte and drops the connection; the session stays on the relay.
            EXPECT_EQ(out.offer.error().message(), kHostDidNotAccept);
            expect_in_order(out.viewer, "viewer");
            expect_in_order(out.host, "host");
            EXPECT_TRUE(out.audits.empty());
        });
    });
}

}  // namespace
}  // namespace velmora::session
