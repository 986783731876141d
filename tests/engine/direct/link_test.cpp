#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/direct/link.hpp"
#include "support/quic_pair.hpp"
#include "support/async.hpp"

namespace velmora::direct {
namespace {

using ::velmora::testing::Runtime;
using namespace std::chrono_literals;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(transport::use_tuple);
}

// The server's side as a link whose reader feeds a channel.
struct Reading {
    testing::QuicPair pair;
    DirectLink link;
    std::shared_ptr<DirectPacketChannel> channel;
};

asio::awaitable<Reading> start_reading() {
    auto pair = co_await testing::open_quic_pair();
    auto ex = co_await asio::this_coro::executor;
    Endpoint host = std::move(pair.host);
    Connection server = std::move(pair.server);
    Reading r{std::move(pair), DirectLink::make(std::move(host), std::move(server), ex),
              std::make_shared<DirectPacketChannel>(ex, kDirectChannelEntries)};
    asio::co_spawn(ex, read_direct_packets(std::move(r.link.receive), r.channel), asio::detached);
    co_return r;
}

asio::awaitable<int> frames_the_largest() {
        auto pair = co_await testing::open_quic_pair();
        auto ex = co_await asio::this_coro::executor;
        DirectLink sending = DirectLink::make(std::move(pair.viewer), std::move(pair.client), ex);
        auto channel = std::make_shared<DirectPacketChannel>(ex, kDirectChannelEntries);
        DirectLink receiving = DirectLink::make(std::move(pair.host), std::move(pair.server), ex);
        asio::co_spawn(ex, read_direct_packets(std::move(receiving.receive), channel), asio::detached);

        std::vector<std::uint8_t> largest(kMaxDirectPacket, 0xAB);
        std::vector<std::uint8_t> too_large(kMaxDirectPacket + 1, 1);
        EXPECT_EQ(co_await write_direct_frame(sending.send, too_large), std::unexpected(Error("Invalid packet size")));
        EXPECT_EQ(co_await write_direct_frame(sending.send, {}), std::unexpected(Error("Invalid packet size")));
        EXPECT_TRUE(co_await write_direct_frame(sending.send, largest));
        const std::vector<std::uint8_t> small = {1, 2, 3};
        EXPECT_TRUE(co_await write_direct_frame(sending.send, small));
        auto first = co_await channel->receive();
        EXPECT_TRUE(first && *first && **first == largest);
        auto second = co_await channel->receive();
        EXPECT_TRUE(second && *second && **second == small);
        co_return 0;
}

TEST(DirectStream, FramesAPacketOfTheLargestSizeAndRefusesOthers) {
    Runtime rt;
    rt.run(frames_the_largest());
}

// Packets of every size, some handed over and some copied, with more in
// flight than one stream window: sent in datagrams as large as the link holds
// (a peer on our own network) and, paced, in those of the internet's size.
asio::awaitable<int> many_packets(bool link_datagrams) {
    using namespace asio::experimental::awaitable_operators;
    TransportConfig transport = transport_config();
    transport.link_datagrams = link_datagrams;
    auto pair = co_await testing::open_quic_pair(true, transport);
    auto ex = co_await asio::this_coro::executor;
    DirectLink sending = DirectLink::make(std::move(pair.viewer), std::move(pair.client), ex);
    auto channel = std::make_shared<DirectPacketChannel>(ex, kDirectChannelEntries);
    DirectLink receiving = DirectLink::make(std::move(pair.host), std::move(pair.server), ex);
    asio::co_spawn(ex, read_direct_packets(std::move(receiving.receive), channel), asio::detached);

    constexpr std::size_t kCount = 160;
    auto packet = [](std::size_t i) {
        std::vector<std::uint8_t> p((i * 7919) % kMaxDirectPacket + 1);
        for (std::size_t b = 0; b < p.size(); ++b) p[b] = static_cast<std::uint8_t>(i * 31 + b);
        return p;
    };
    auto send_all = [&]() -> asio::awaitable<std::size_t> {
        std::size_t sent = 0;
        for (std::size_t i = 0; i < kCount; ++i) {
            auto p = packet(i);
            auto s = i % 2 ? co_await write_direct_packet(sending.send, std::move(p))
                           : co_await write_direct_frame(sending.send, p);
            if (s) ++sent;
        }
        co_return sent;
    };
    auto receive_all = [&]() -> asio::awaitable<std::size_t> {
        std::size_t same = 0;
        for (std::size_t i = 0; i < kCount; ++i) {
            auto got = co_await channel->receive();
            if (!got || !*got) break;
            if (**got == packet(i)) ++same;
        }
        co_return same;
    };
    auto sending_all = send_all();
    auto receiving_all = receive_all();
    auto [sent, same] = co_await (std::move(sending_all) && std::move(receiving_all));
    EXPECT_EQ(sent, kCount);
    EXPECT_EQ(same, kCount) << (link_datagrams ? "link-sized datagrams" : "internet-sized datagrams");
    co_return 0;
}

TEST(DirectStream, PacketsOfEverySizeArriveWholeAndInOrderInEitherDatagramSize) {
    for (const bool link_datagrams : {true, false}) {
        Runtime rt;
        rt.run(many_packets(link_datagrams));
    }
}

TEST(DirectStream, ZeroLengthIsTheLastEntry) {
    Runtime rt;
    rt.run([]() -> asio::awaitable<int> {
        auto r = co_await start_reading();
        const std::vector<std::uint8_t> bytes = {0, 0, 0, 2, 7, 7, 0, 0, 0, 0, 0, 0, 0, 1, 9};
        EXPECT_TRUE(co_await r.pair.client.write_all(bytes));
        auto ok = co_await r.channel->receive();
        EXPECT_TRUE(ok && *ok && (**ok == std::vector<std::uint8_t>{7, 7}));
        auto bad = co_await r.channel->receive();
        EXPECT_TRUE(bad && !*bad && bad->error().message() == kInvalidDirectPacket);
        EXPECT_FALSE(co_await r.channel->receive());
        co_return 0;
    }());
}

TEST(DirectStream, EndAtAFrameBoundaryGivesOneErrorThenTheEnd) {
    Runtime rt;
    rt.run([]() -> asio::awaitable<int> {
        auto r = co_await start_reading();
        const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 5};
        EXPECT_TRUE(co_await r.pair.client.write_all(frame));
        auto packet = co_await r.channel->receive();
        EXPECT_TRUE(packet && *packet);
        r.pair.client.close(0, "bye");
        auto error = co_await r.channel->receive();
        EXPECT_TRUE(error && !*error);
        EXPECT_FALSE(co_await r.channel->receive());
        co_return 0;
    }());
}

TEST(DirectStream, AFullChannelStopsTheReader) {
    Runtime rt;
    rt.run([]() -> asio::awaitable<int> {
        auto r = co_await start_reading();
        const std::vector<std::uint8_t> frame = {0, 0, 0, 1, 5};
        for (int i = 0; i < 70; ++i) EXPECT_TRUE(co_await r.pair.client.write_all(frame));
        for (int i = 0; i < 200 && r.channel->size() < kDirectChannelEntries; ++i) co_await sleep_for(10ms);
        co_await sleep_for(100ms);
        EXPECT_EQ(r.channel->size(), kDirectChannelEntries);
        EXPECT_TRUE(r.channel->try_receive());
        for (int i = 0; i < 200 && r.channel->size() < kDirectChannelEntries; ++i) co_await sleep_for(10ms);
        EXPECT_EQ(r.channel->size(), kDirectChannelEntries);
        co_return 0;
    }());
}

TEST(DirectStream, ReleasedLinkClosesWithSessionEndedAfterTwoSeconds) {
    Runtime rt;
    rt.run([]() -> asio::awaitable<int> {
        auto pair = co_await testing::open_quic_pair();
        auto ex = co_await asio::this_coro::executor;
        const auto released = std::chrono::steady_clock::now();
        { DirectLink link = DirectLink::make(std::move(pair.host), std::move(pair.server), ex); }
        co_await pair.client.wait_closed();
        EXPECT_GE(std::chrono::steady_clock::now() - released, 1900ms);
        auto close = pair.client.peer_close();
        EXPECT_TRUE(close && close->application && close->code == 0 && close->reason == kSessionEnded);

        // When the peer closes first the local close follows at once.
        auto second = co_await testing::open_quic_pair();
        const auto start = std::chrono::steady_clock::now();
        { DirectLink link = DirectLink::make(std::move(second.host), std::move(second.server), ex); }
        second.client.close(0, "peer first");
        co_await sleep_for(200ms);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        co_return 0;
    }());
}

}  // namespace
}  // namespace velmora::direct
