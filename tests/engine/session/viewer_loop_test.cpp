// The Viewer's session loop over a real Noise channel on a framed socket pair, with the test as
// the Host: the order commands go out in, what ends the loop, and what reaches the Host message
// channel.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>

#include "engine/direct/offer.hpp"
#include "engine/json/json.hpp"
#include "engine/session/packets.hpp"
#include "engine/session/viewer_loop.hpp"
#include "engine/transport/handshake.hpp"
#include "support/async.hpp"
#include "tests/engine/transport/framed_stream.hpp"
#include "tests/engine/transport/static_keys.hpp"

namespace velmora::session {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using transport::test::FramedStream;

// The framed socket as the session path's relay: binary messages both ways; the peer gone ends it.
class FramedPort final : public direct::RelayPort {
public:
    explicit FramedPort(FramedStream& stream) : stream_(stream) {}
    asio::awaitable<Status> send(const direct::RelayMessage& m) override {
        if (m.kind == direct::RelayMessage::Kind::ping && on_ping) on_ping();
        if (m.kind != direct::RelayMessage::Kind::binary) co_return Status{};
        auto writing = stream_.write(m.payload);
        co_return co_await std::move(writing);
    }
    asio::awaitable<std::optional<Result<direct::RelayMessage>>> receive() override {
        auto reading = stream_.read();
        auto read = co_await std::move(reading);
        if (!read) co_return std::nullopt;
        co_return Result<direct::RelayMessage>(direct::RelayMessage::binary(std::move(*read)));
    }

    // What the relay does with a keep-alive ping (a real one answers with a pong).
    std::function<void()> on_ping;

private:
    FramedStream& stream_;
};

Command move(std::int32_t x) { return Command::Pointer{x, 0, 0, false}; }
Command press(std::uint8_t button) { return Command::Pointer{0, 0, button, true}; }
Command key(std::uint16_t code) { return Command::Key{code, true, 0, false}; }

// What `source` gives until the channel is closed and empty.
std::vector<Command> drain(async::Receiver<Command>& rx) {
    return testing::run_async([&]() -> asio::awaitable<std::vector<Command>> {
        CommandSource source(rx);
        std::vector<Command> out;
        while (auto c = co_await source.next()) out.push_back(std::move(*c));
        co_return out;
    }());
}

TEST(CommandSource, QueuedMovesGoOutAsTheNewestAndNothingElseIsDroppedOrReordered) {
    struct Row {
        std::string name;
        std::vector<Command> queued;
        std::vector<Command> sent;
    };
    const Row rows[] = {
        {"five moves and a key", {move(1), move(2), move(3), move(4), move(5), key(30)}, {move(5), key(30)}},
        {"a press between moves", {move(1), move(2), press(1), move(3), move(4)}, {move(2), press(1), move(4)}},
        {"keys alone", {key(1), key(2)}, {key(1), key(2)}},
        {"one move", {move(9)}, {move(9)}},
        {"nothing", {}, {}},
    };
    for (const Row& row : rows) {
        auto ends = async::channel<Command>(64);
        for (const Command& c : row.queued) ASSERT_EQ(ends.first.try_send(c), async::Offer::queued) << row.name;
        ends.first.reset();
        EXPECT_EQ(drain(ends.second), row.sent) << row.name;
    }
}

class ViewerLoop : public ::testing::Test {
protected:
    void SetUp() override {
        auto pair = transport::test::framed_pair(runtime_.io());
        viewer_stream_.emplace(std::move(pair.first));
        host_stream_.emplace(std::move(pair.second));
        const auto viewer_keys = transport::test::new_keys(), host_keys = transport::test::new_keys();
        auto shaking_viewer = transport::noise_handshake(*viewer_stream_, true, viewer_keys, host_keys.public_key,
                                                         transport::session_prologue("s"));
        auto shaking_host = transport::noise_handshake(*host_stream_, false, host_keys, viewer_keys.public_key,
                                                       transport::session_prologue("s"));
        auto both = runtime_.run(std::move(shaking_viewer) && std::move(shaking_host));
        ASSERT_TRUE(std::get<0>(both));
        ASSERT_TRUE(std::get<1>(both));
        viewer_.emplace(std::move(*std::get<0>(both)));
        host_.emplace(std::move(*std::get<1>(both)));
        handshake_packets_ = viewer_stream_->sent().size();
        auto commands = async::channel<Command>(64);
        commands_ = std::move(commands.first);
        auto messages = async::channel<json::Value>(32);
        messages_ = std::move(messages.second);
        auto frames = async::channel<ReceivedFrame>(64);
        frames_ = std::move(frames.second);
        links_.emplace(ViewerLinks{std::move(commands.second), std::move(messages.first), std::move(frames.first),
                                   std::nullopt});
        port_ = std::make_shared<FramedPort>(*viewer_stream_);
        made_.emplace(direct::switchable_path(port_, direct::PathSide::Viewer, runtime_.io().get_executor()));
        path_.emplace(ViewerPath{made_->sink.get(), made_->stream.get(), std::move(made_->path_switch),
                                 "https://127.0.0.1:9", false, OfferOptions{}});
    }

    // The Host sends one plain packet.
    void host_sends(std::vector<std::uint8_t> plain) {
        auto message = host_->encrypt(plain);
        ASSERT_TRUE(message);
        auto written = runtime_.run(transport::write_packet(*host_stream_, *message));
        ASSERT_TRUE(written);
        kept_.push_back(std::move(*message));
    }
    void host_says(const std::string& json) {
        std::vector<std::uint8_t> p{kMessagePacket};
        p.insert(p.end(), json.begin(), json.end());
        host_sends(std::move(p));
    }
    Status run_loop() {
        return runtime_.run(viewer_loop(*path_, *viewer_, *links_, cancel_), std::chrono::seconds(10));
    }
    // The commands the Viewer wrote after the handshake, as the Host reads them.
    std::vector<std::string> written() {
        std::vector<std::string> out;
        const auto& sent = viewer_stream_->sent();
        for (std::size_t i = handshake_packets_; i < sent.size(); ++i) {
            auto plain = host_->decrypt(std::span<const std::uint8_t>(sent[i]));
            EXPECT_TRUE(plain);
            if (plain) out.emplace_back(plain->begin(), plain->end());
        }
        return out;
    }

    testing::Runtime runtime_;
    std::optional<FramedStream> viewer_stream_, host_stream_;
    std::optional<transport::NoiseChannel> viewer_, host_;
    std::size_t handshake_packets_ = 0;
    async::Sender<Command> commands_;
    async::Receiver<json::Value> messages_;
    async::Receiver<ReceivedFrame> frames_;
    std::optional<ViewerLinks> links_;
    std::shared_ptr<FramedPort> port_;
    std::optional<direct::SwitchablePath> made_;
    std::optional<ViewerPath> path_;
    async::CancellationToken cancel_;
    std::vector<transport::Packet> kept_;
};

TEST_F(ViewerLoop, AnEndWrittenStopsTheLoopAndDropsTheRest) {
    for (const Command& c : {move(1), move(2), key(30), Command(Command::End{}), key(31)})
        ASSERT_EQ(commands_.try_send(c), async::Offer::queued);
    const Status ended = run_loop();
    EXPECT_TRUE(ended) << ended.error().message();
    EXPECT_EQ(written(), (std::vector<std::string>{*serialize_command(move(2)), *serialize_command(key(30)),
                                                   *serialize_command(Command::End{})}));
}

TEST_F(ViewerLoop, AClosedCommandChannelEndsTheLoopWithoutError) {
    commands_.reset();
    EXPECT_TRUE(run_loop());
}

TEST_F(ViewerLoop, ACancelEndsTheLoopWithoutError) {
    cancel_.cancel();
    EXPECT_TRUE(run_loop());
}

TEST_F(ViewerLoop, PacketsOfNoKnownKindEndTheSession) {
    for (const std::vector<std::uint8_t>& packet : {std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{0, 1},
                                                    std::vector<std::uint8_t>{6, 1}}) {
        SetUp();
        host_sends(packet);
        const Status ended = run_loop();
        ASSERT_FALSE(ended) << packet.size();
        EXPECT_EQ(ended.error().message(), kUnsupportedHostMessage);
    }
}

TEST_F(ViewerLoop, HostMessagesAreForwardedInOrderButTheDirectAnswerIsNot) {
    host_says(R"({"type":"ready","permissions":3})");
    host_says(R"({"type":"direct","candidates":[]})");
    host_says(R"({"type":"cursor","x":1})");
    host_sends({0});
    const Status ended = run_loop();
    ASSERT_FALSE(ended);
    std::vector<std::string> types;
    while (auto m = messages_.try_receive()) types.push_back(*m->find("type")->as_string());
    EXPECT_EQ(types, (std::vector<std::string>{"ready", "cursor"}));
}

TEST_F(ViewerLoop, AMessageThatIsNotJsonEndsTheSession) {
    host_says("{not json");
    EXPECT_FALSE(run_loop());
}

// A cut network leaves the link silent rather than closed: with nothing from the relay, not even
// the answers to its keep-alive, the loop ends as a drop once the silence has lasted; a relay that
// answers keeps a quiet session, also while the technician moves the pointer without pause over a
// screen that does not change (the Host then sends nothing).
TEST_F(ViewerLoop, ALinkSilentForItsLimitIsADropAndAnAnsweredKeepAliveKeepsAQuietSession) {
    struct Row {
        const char* name;
        bool answered;
        bool moving;
    };
    for (const Row row : {Row{"unanswered", false, false}, Row{"answered", true, false},
                          Row{"answered while the pointer moves", true, true}}) {
        SCOPED_TRACE(row.name);
        const bool answered = row.answered;
        SetUp();
        path_->heard = std::make_shared<LinkHeard>();
        path_->keep_alive = std::chrono::milliseconds(50);
        path_->silence = std::chrono::milliseconds(400);
        int pings = 0;
        port_->on_ping = [&, heard = path_->heard] {
            ++pings;
            if (answered) heard->touch();
        };
        const auto began = std::chrono::steady_clock::now();
        if (answered) {
            // Well past the silence the session still runs; then it is ended.
            auto ending = [&]() -> asio::awaitable<void> {
                asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::milliseconds(1500));
                co_await later.async_wait(asio::use_awaitable);
                cancel_.cancel();
            };
            asio::co_spawn(runtime_.io(), ending(), asio::detached);
        }
        if (row.moving) {
            // Moves go on until this row's session ends (the moves then find their channel closed).
            auto moving = [](async::Sender<Command>& commands, async::CancellationToken ended) -> asio::awaitable<void> {
                asio::steady_timer tick(co_await asio::this_coro::executor);
                for (std::int32_t x = 0; !ended.is_cancelled(); ++x) {
                    if (commands.try_send(move(x)) == async::Offer::closed) co_return;
                    tick.expires_after(std::chrono::milliseconds(10));
                    co_await tick.async_wait(asio::use_awaitable);
                }
            };
            asio::co_spawn(runtime_.io(), moving(commands_, cancel_), asio::detached);
        }
        const Status ended = run_loop();
        const auto lasted = std::chrono::steady_clock::now() - began;
        if (answered) {
            EXPECT_TRUE(ended) << ended.error().message();
            EXPECT_GE(lasted, std::chrono::milliseconds(1500));
        } else {
            ASSERT_FALSE(ended);
            EXPECT_EQ(ended.error().message(), kLinkSilent);
            EXPECT_GE(lasted, std::chrono::milliseconds(400));
        }
        EXPECT_GE(pings, 3);
        // Keep-alive pings are the relay's alone: the Host reads nothing of them.
        if (!row.moving) {
            EXPECT_TRUE(written().empty());
        }
        cancel_ = async::CancellationToken();
    }
}

TEST_F(ViewerLoop, TheHostGoingAwayIsADisconnect) {
    host_stream_->socket().close();
    const Status ended = run_loop();
    ASSERT_FALSE(ended);
}

}  // namespace
}  // namespace velmora::session

namespace velmora::session {
namespace {

TEST(PrioritySource, APriorityCommandGoesBeforeQueuedOnesAndAClosedPriorityQueueIsPassedOver) {
    auto [priority_tx, priority_rx] = async::channel<Command>(kPriorityCommandCapacity);
    auto commands = async::channel<Command>(64);
    for (const Command& c : {key(1), key(2)}) ASSERT_EQ(commands.first.try_send(c), async::Offer::queued);
    ASSERT_EQ(priority_tx.try_send(Command(Command::Direct{{"127.0.0.1:5"}})), async::Offer::queued);
    const auto order = testing::run_async([&]() -> asio::awaitable<std::vector<Command>> {
        PrioritySource source(priority_rx, commands.second);
        std::vector<Command> out;
        for (int i = 0; i < 3; ++i) out.push_back(*co_await source.next());
        // A priority command that comes while the source waits is taken at once.
        auto later = [&]() -> asio::awaitable<void> {
            asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
            co_await t.async_wait(asio::use_awaitable);
            (void)priority_tx.try_send(Command(Command::Direct{{"127.0.0.1:6"}}));
            priority_tx.reset();
        };
        asio::co_spawn(co_await asio::this_coro::executor, later(), asio::detached);
        out.push_back(*co_await source.next());
        (void)commands.first.try_send(key(9));
        commands.first.reset();
        while (auto c = co_await source.next()) out.push_back(std::move(*c));
        co_return out;
    }());
    std::vector<std::string> texts;
    for (const Command& c : order) texts.push_back(*serialize_command(c));
    EXPECT_EQ(texts, (std::vector<std::string>{*serialize_command(Command::Direct{{"127.0.0.1:5"}}),
                                               *serialize_command(key(1)), *serialize_command(key(2)),
                                               *serialize_command(Command::Direct{{"127.0.0.1:6"}}),
                                               *serialize_command(key(9))}));
}

class ViewerDirectOffer : public ViewerLoop {
protected:
    // Runs the loop while the Host waits for `notices` "transport" notices (then ends the session
    // with a packet of no known kind). The types of what reached the Host message channel.
    std::vector<std::string> run_until_notices(std::size_t notices) {
        std::vector<std::string> types;
        auto host = [&]() -> asio::awaitable<void> {
            std::size_t seen = 0;
            while (seen < notices) {
                auto m = co_await messages_.receive();
                if (!m) co_return;
                types.push_back(*m->find("type")->as_string());
                if (types.back() == "transport") {
                    ++seen;
                    last_notice = *m;
                }
            }
            auto end = host_->encrypt(std::vector<std::uint8_t>{0});
            co_await transport::write_packet(*host_stream_, *end);
        };
        auto ran = runtime_.run(viewer_loop(*path_, *viewer_, *links_, cancel_) && host(), std::chrono::seconds(20));
        EXPECT_FALSE(ran);
        while (auto m = messages_.try_receive()) types.push_back(*m->find("type")->as_string());
        return types;
    }
    std::size_t direct_commands() {
        std::size_t n = 0;
        for (const auto& w : written()) n += w.find(R"("type":"direct")") != std::string::npos ? 1 : 0;
        return n;
    }
    json::Value last_notice;
};

TEST_F(ViewerDirectOffer, IsMadeOnceForTheFirstReadyWhenTheGrantAndTheHostAllowIt) {
    path_->direct_allowed = true;
    host_says(R"({"type":"ready","features":["direct"]})");
    host_says(R"({"type":"direct","refused":true})");
    host_says(R"({"type":"direct","refused":false})");
    host_says(R"({"type":"ready","features":["direct"]})");
    const auto types = run_until_notices(1);
    // The notice and the second ready in either order: the offer runs beside the receive loop.
    EXPECT_EQ(std::count(types.begin(), types.end(), "ready"), 2);
    EXPECT_EQ(std::count(types.begin(), types.end(), "transport"), 1);
    EXPECT_EQ(types.size(), 3u);
    EXPECT_EQ(direct_commands(), 1u);
    EXPECT_EQ(last_notice, json::Value(json::Object{
                               {"direct", false}, {"reason", std::string(direct::kRefusedByPolicy)}, {"type", "transport"}}));
}

TEST_F(ViewerDirectOffer, IsNotMadeWithoutTheGrantsLeaveOrTheHostsFeature) {
    struct Row {
        bool grant;
        const char* ready;
    };
    for (const Row& row : {Row{false, R"({"type":"ready","features":["direct"]})"},
                           Row{true, R"({"type":"ready","features":["video2"]})"},
                           Row{true, R"({"type":"ready"})"}}) {
        SetUp();
        path_->direct_allowed = row.grant;
        host_says(row.ready);
        host_sends({0});
        const Status ended = run_loop();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().message(), kUnsupportedHostMessage);
        std::vector<std::string> types;
        while (auto m = messages_.try_receive()) types.push_back(*m->find("type")->as_string());
        EXPECT_EQ(types, (std::vector<std::string>{"ready"})) << row.ready;
        EXPECT_EQ(direct_commands(), 0u) << row.ready;
    }
}

}  // namespace
}  // namespace velmora::session
