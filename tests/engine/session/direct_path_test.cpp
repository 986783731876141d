// The move off the relay end to end, in a private network (the address rules
// refuse loopback): the development server's TLS relay, the Noise channel on
// top, the Viewer's offer and the Host's accept on real QUIC endpoints, and
// session traffic that keeps flowing in both directions while the path moves.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/core/base64.hpp"
#include "engine/session/host_messages.hpp"
#include "support/async.hpp"
#include "support/direct_session.hpp"
#include "support/netns.hpp"

namespace velmora::session {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using transport::Packet;

// Data packets carry a sequence number inside the Noise plaintext.
constexpr std::uint8_t kData = 0xD0;
constexpr std::uint32_t kPackets = 400;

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

// One end of the session and what it saw.
struct End : testing::SessionEnd {
    std::vector<std::uint32_t> received;
    std::optional<Error> failure;
};

// Sends the data packets, with whatever control packets the side queues in between.
asio::awaitable<void> writer(End& end, async::Receiver<Packet>& control) {
    for (std::uint32_t seq = 0; seq < kPackets;) {
        Packet plain;
        if (auto c = control.try_receive())
            plain = std::move(*c);
        else
            plain = data_packet(seq++);
        if (auto s = co_await end.send(plain); !s) co_return end.failure.emplace(s.error()), void();
        co_await sleep_for(1ms);
    }
    // Late control packets (a reply after the last data packet) still go out.
    for (int i = 0; i < 200; ++i) {
        if (auto c = control.try_receive()) co_await end.send(*c);
        co_await sleep_for(5ms);
    }
}

// Reads until every data packet arrived; hands control packets to `on_control`.
template <class OnControl>
asio::awaitable<void> reader(End& end, OnControl on_control) {
    while (end.received.size() < kPackets) {
        auto plain = co_await end.receive();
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
    if (auto opened = co_await testing::open_session(out.viewer, out.host, std::move(origin)); !opened) {
        ADD_FAILURE() << "session did not open: " << opened.error().chain();
        co_return 0;
    }
    testing::SwitchWiring wiring(ex);
    wiring.edit_reply = scenario.edit_reply;
    OfferOptions offer_options{.env = wiring.env};
    offer_options.stagger = scenario.stagger;
    AcceptOptions accept_options{.env = wiring.env};
    AuditSink audit = [&out](std::string_view event, std::string message) -> asio::awaitable<Status> {
        out.audits.push_back(std::string(event) + ": " + message);
        co_return Status{};
    };
    auto on_viewer_control = [&](Packet p) { wiring.on_viewer_control(std::move(p)); };
    auto on_host_control = [&](Packet p) { wiring.on_host_control(std::move(p)); };
    auto offer = [&]() -> asio::awaitable<void> {
        out.offer = co_await offer_direct_path(std::move(*out.viewer.path_switch), testing::kDirectServer,
                                               wiring.commands, std::move(wiring.reply), offer_options);
    };
    // Each operation is made before the awaited expression: g++ 12 mishandles
    // temporaries (the copied arguments) inside a co_await expression.
    auto offering = offer();
    auto pumping = wiring.pump_commands();
    auto viewer_writing = writer(out.viewer, wiring.viewer_control_rx);
    auto viewer_reading = reader(out.viewer, on_viewer_control);
    auto host_writing = writer(out.host, wiring.host_outgoing_rx);
    auto host_reading = reader(out.host, on_host_control);
    auto accepting = accept_direct_path(std::move(wiring.offer), testing::kDirectServer, true, wiring.host_outgoing,
                                        audit, std::move(*out.host.path_switch), accept_options);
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
