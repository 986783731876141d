#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/direct/path.hpp"
#include "support/quic_pair.hpp"
#include "support/async.hpp"

namespace velmora::direct {
namespace {

using ::velmora::testing::Runtime;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using Kind = RelayMessage::Kind;

// One end of an in-memory relay; what one end sends the other receives.
class MemoryRelay final : public RelayPort {
public:
    using Items = LocalChannel<Result<RelayMessage>>;
    MemoryRelay(std::shared_ptr<Items> in, std::shared_ptr<Items> out) : in_(std::move(in)), out_(std::move(out)) {}
    asio::awaitable<Status> send(const RelayMessage& m) override {
        if (fail_sends) co_return fail("relay gone");
        sent.push_back(m);
        co_await out_->send(m);
        co_return Status{};
    }
    asio::awaitable<std::optional<Result<RelayMessage>>> receive() override {
        auto item = co_await in_->receive();
        if (!item) co_return std::nullopt;
        co_return std::move(*item);
    }
    // The peer's relay ends (as a dropped connection would).
    void end_peer() { out_->close_sender(); }
    bool fail_sends = false;
    std::vector<RelayMessage> sent;

private:
    std::shared_ptr<Items> in_, out_;
};

struct Relays {
    std::shared_ptr<MemoryRelay> viewer, host;
};
Relays memory_relays(const asio::any_io_executor& ex) {
    auto a = std::make_shared<MemoryRelay::Items>(ex, 1024);
    auto b = std::make_shared<MemoryRelay::Items>(ex, 1024);
    return {std::make_shared<MemoryRelay>(a, b), std::make_shared<MemoryRelay>(b, a)};
}

RelayMessage packet(int i) { return RelayMessage::binary(Packet(20 + i, static_cast<std::uint8_t>(i))); }

struct Session {
    testing::QuicPair quic;
    Relays relays;
    SwitchablePath viewer, host;
};

asio::awaitable<Session> session(PathOptions options = {}) {
    auto ex = co_await asio::this_coro::executor;
    auto quic = co_await testing::open_quic_pair();
    Relays relays = memory_relays(ex);
    auto viewer = switchable_path(relays.viewer, PathSide::Viewer, ex, options);
    auto host = switchable_path(relays.host, PathSide::Host, ex, options);
    co_return Session{std::move(quic), std::move(relays), std::move(viewer), std::move(host)};
}

DirectLink viewer_link(Session& s, const asio::any_io_executor& ex) {
    return DirectLink::make(std::move(s.quic.viewer), std::move(s.quic.client), ex);
}
DirectLink host_link(Session& s, const asio::any_io_executor& ex) {
    return DirectLink::make(std::move(s.quic.host), std::move(s.quic.server), ex);
}
// Both sides switch at once, as when the direct path came up for both.
void hand_over_both(Session& s, const asio::any_io_executor& ex) {
    std::move(s.viewer.path_switch).hand_over(viewer_link(s, ex));
    std::move(s.host.path_switch).hand_over(host_link(s, ex));
}

asio::awaitable<void> expect_packets(PathStream& stream, int from, int to) {
    for (int i = from; i <= to; ++i) {
        auto got = co_await stream.next();
        EXPECT_TRUE(got && *got) << i;
        if (!got || !*got) co_return;
        EXPECT_EQ(**got, packet(i)) << i;
    }
}

asio::awaitable<int> keeps_order_across_the_switch() {
    auto ex = co_await asio::this_coro::executor;
    Session s = co_await session();
    for (int i = 1; i <= 5; ++i) EXPECT_TRUE(co_await s.viewer.sink->send(packet(i)));
    hand_over_both(s, ex);
    for (int i = 6; i <= 40; ++i) EXPECT_TRUE(co_await s.viewer.sink->send(packet(i)));
    EXPECT_TRUE(s.viewer.sink->switched());
    co_await expect_packets(*s.host.stream, 1, 40);
    EXPECT_TRUE(s.host.stream->switched());
    // The Viewer's relay carried the first five and the marker, nothing after.
    EXPECT_EQ(s.relays.viewer->sent.size(), 6u);
    EXPECT_TRUE(s.relays.viewer->sent.back().payload.empty());

    for (int i = 1; i <= 40; ++i) EXPECT_TRUE(co_await s.host.sink->send(packet(i)));
    EXPECT_TRUE(s.host.sink->switched());
    EXPECT_EQ(s.relays.host->sent.size(), 1u);  // only the Host's marker
    co_await expect_packets(*s.viewer.stream, 1, 40);
    EXPECT_TRUE(s.viewer.stream->switched());
    co_return 0;
}

TEST(SwitchablePath, EveryPacketArrivesOnceAndInOrderAcrossTheSwitch) {
    Runtime rt;
    rt.run(keeps_order_across_the_switch());
}

asio::awaitable<void> hand_over_later(Session& s, asio::any_io_executor ex) {
    asio::steady_timer t(ex, 200ms);
    co_await t.async_wait(transport::use_tuple);
    std::move(s.host.path_switch).hand_over(host_link(s, ex));
}

asio::awaitable<int> host_waits_for_its_late_hand_over() {
    auto ex = co_await asio::this_coro::executor;
    Session s = co_await session();
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(1)));
    std::move(s.viewer.path_switch).hand_over(viewer_link(s, ex));
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(2)));
    co_await (expect_packets(*s.host.stream, 1, 2) && hand_over_later(s, ex));
    co_return 0;
}

TEST(SwitchablePath, HostWaitsForItsLateHandOver) {
    Runtime rt;
    rt.run(host_waits_for_its_late_hand_over());
}

asio::awaitable<int> marker_without_link() {
    auto ex = co_await asio::this_coro::executor;
    Relays relays = memory_relays(ex);
    SwitchablePath host = switchable_path(relays.host, PathSide::Host, ex, {.link_wait = 10s});
    { PathSwitch dropped = std::move(host.path_switch); }
    const RelayMessage marker = RelayMessage::binary({});
    co_await relays.viewer->send(marker);
    co_await relays.viewer->send(packet(1));
    co_await relays.viewer->send(marker);
    const auto start = std::chrono::steady_clock::now();
    auto first = co_await host.stream->next();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // at once, not after the 10 s wait
    EXPECT_TRUE(first && !*first && first->error().message() == kDirectNotOpen);
    auto relayed = co_await host.stream->next();
    EXPECT_TRUE(relayed && *relayed && **relayed == packet(1));  // still on the relay
    auto second = co_await host.stream->next();
    EXPECT_TRUE(second && !*second && second->error().message() == kUnexpectedMarker);
    relays.viewer->end_peer();
    EXPECT_FALSE(co_await host.stream->next());  // the relay ended before any switch
    co_return 0;
}

TEST(SwitchablePath, MarkerWithoutALinkStaysOnTheRelay) {
    Runtime rt;
    rt.run(marker_without_link());
}

asio::awaitable<int> relay_after_the_switch() {
    auto ex = co_await asio::this_coro::executor;
    Session s = co_await session();
    hand_over_both(s, ex);
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(1)));
    co_await expect_packets(*s.host.stream, 1, 1);
    // Control messages keep to the relay; relay data after the switch is refused.
    co_await s.relays.viewer->send(RelayMessage{Kind::ping, {}, false});
    co_await s.relays.viewer->send(RelayMessage{Kind::pong, {}, false});
    co_await s.relays.viewer->send(packet(9));
    EXPECT_TRUE(co_await s.viewer.sink->send(RelayMessage{Kind::close, {}, true}));
    EXPECT_EQ(s.relays.viewer->sent.back().kind, Kind::close);
    auto data = co_await s.host.stream->next();
    EXPECT_TRUE(data && !*data && data->error().message() == kRelayDataAfterSwitch);
    auto close = co_await s.host.stream->next();
    EXPECT_TRUE(close && *close && (*close)->kind == Kind::close && (*close)->close_frame);
    // A packet of more than 65535 bytes is refused and ends the sink.
    EXPECT_EQ((co_await s.viewer.sink->send(RelayMessage::binary(Packet(65536, 1)))).error().message(),
              kInvalidPacketSize);
    EXPECT_FALSE(co_await s.viewer.sink->send(packet(2)));
    co_return 0;
}

TEST(SwitchablePath, RelayAfterTheSwitchCarriesOnlyControlMessages) {
    Runtime rt;
    rt.run(relay_after_the_switch());
}

asio::awaitable<int> keep_alive_and_lost_relay(ManualClock& clock) {
    auto ex = co_await asio::this_coro::executor;
    Session s = co_await session({.clock = &clock});
    hand_over_both(s, ex);
    auto pings = [&] {
        return std::count_if(s.relays.viewer->sent.begin(), s.relays.viewer->sent.end(),
                             [](const RelayMessage& m) { return m.kind == Kind::ping; });
    };
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(1)));
    clock.advance(14s);
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(2)));
    EXPECT_EQ(pings(), 0);
    clock.advance(1s);
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(3)));
    EXPECT_EQ(pings(), 1);
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(4)));
    EXPECT_EQ(pings(), 1);
    // The relay goes away: the packets that went out directly still succeed.
    s.relays.viewer->fail_sends = true;
    clock.advance(15s);
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(5)));
    clock.advance(15s);
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(6)));
    co_await expect_packets(*s.host.stream, 1, 6);
    co_return 0;
}

TEST(SwitchablePath, KeepAliveEveryFifteenSecondsAndALostRelayDoesNotFailDirectSends) {
    ManualClock clock;
    Runtime rt;
    rt.run(keep_alive_and_lost_relay(clock));
}

asio::awaitable<int> dropped_path_lets_go() {
    auto ex = co_await asio::this_coro::executor;
    Session s = co_await session();
    hand_over_both(s, ex);
    EXPECT_TRUE(co_await s.viewer.sink->send(packet(1)));
    co_await expect_packets(*s.host.stream, 1, 1);
    EXPECT_TRUE(co_await s.host.sink->send(packet(2)));
    co_await expect_packets(*s.viewer.stream, 2, 2);
    // The Host's session ends while both of its readers wait for more.
    std::weak_ptr<MemoryRelay> host_relay = s.relays.host;
    s.relays.host.reset();
    s.host.sink.reset();
    s.host.stream.reset();
    asio::steady_timer turn(ex, 10ms);
    co_await turn.async_wait(transport::use_tuple);
    EXPECT_TRUE(host_relay.expired());
    // The direct link closes without the Viewer sending anything.
    auto next = co_await s.viewer.stream->next();
    EXPECT_TRUE(next && !*next);
    co_return 0;
}

TEST(SwitchablePath, ADroppedPathLetsGoOfTheRelayAndTheDirectLinkAtOnce) {
    Runtime rt;
    rt.run(dropped_path_lets_go(), 10s);
}

}  // namespace
}  // namespace velmora::direct
