// The Viewer's session loop over a real Noise channel on a framed socket pair, with the test as
// the Host: the order commands go out in, what ends the loop, and what reaches the Host message
// channel.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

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
        return runtime_.run(viewer_loop(*viewer_stream_, *viewer_, *links_, cancel_), std::chrono::seconds(10));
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

TEST_F(ViewerLoop, TheHostGoingAwayIsADisconnect) {
    host_stream_->socket().close();
    const Status ended = run_loop();
    ASSERT_FALSE(ended);
}

}  // namespace
}  // namespace velmora::session
