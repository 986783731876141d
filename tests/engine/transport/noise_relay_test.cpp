// A Viewer and a Host meet through the development server's relay, each
// pinning the other's static key, and carry every kind of session packet up to
// the 60000-byte limit through the Noise channel, both ways at once, in order
// and unchanged. A wrong pinned key ends the handshake before any session data.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/core/base64.hpp"
#include "engine/json/json.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/relay.hpp"
#include "engine/transport/relay_origin.hpp"
#include "engine/transport/session_packets.hpp"
#include "static_keys.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"

namespace velmora::transport::test {
namespace {

using namespace asio::experimental::awaitable_operators;

Packet filled(std::size_t n, std::uint8_t seed) {
    Packet p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 13 + (i >> 8));
    return p;
}

Packet text_packet(std::string_view text) { return Packet(text.begin(), text.end()); }

// One end of a session: its relay connection and, after the handshake, its channel.
struct End {
    RelayConnection connection;
    NoiseChannel channel;
};

// Connects and shakes hands (prologue: the session id unless given); a failed
// handshake drops the connection, as a session does.
asio::awaitable<Result<End>> join(std::string origin, std::string session, bool viewer, const StaticKeyPair& own,
                                  std::string expected, Environment env, std::string prologue = {}) {
    Headers headers = viewer ? testing::viewer_headers() : testing::host_headers();
    auto connection = co_await connect_relay(origin, session, std::move(headers), env);
    if (!connection) co_return fail(std::move(connection.error()));
    if (prologue.empty()) prologue = session;
    auto channel = co_await noise_handshake(*connection, viewer, own, expected, session_prologue(prologue), env);
    if (!channel) co_return fail(std::move(channel.error()));
    co_return End{std::move(*connection), std::move(*channel)};
}

asio::awaitable<Status> send_all(End& end, const std::vector<Packet>& packets) {
    for (const Packet& p : packets) {
        auto message = end.channel.encrypt(p);
        if (!message) co_return fail(std::move(message.error()));
        if (auto s = co_await write_packet(end.connection, *message); !s) co_return s;
    }
    co_return Status{};
}

asio::awaitable<Result<std::vector<Packet>>> receive(End& end, std::size_t count) {
    std::vector<Packet> got;
    while (got.size() < count) {
        auto message = co_await read_packet(end.connection);
        if (!message) co_return fail(std::move(message.error()));
        auto plaintext = end.channel.decrypt(std::move(*message));
        if (!plaintext) co_return fail(std::move(plaintext.error()));
        got.push_back(std::move(*plaintext));
    }
    co_return got;
}

class NoiseRelay : public ::testing::Test {
protected:
    using Ends = std::tuple<Result<End>, Result<End>>;

    Ends meet(std::string viewer_expects, std::string host_expects, std::string session = "noise-session-1") {
        return runtime.run([&]() -> asio::awaitable<Ends> {
            co_return co_await (join(server->origin(), session, true, viewer_keys, viewer_expects, env()) &&
                                join(server->origin(), session, false, host_keys, host_expects, env()));
        }());
    }

    Environment env() {
        Environment e;
        e.relay_cache = &cache;  // an address server is its own relay and is never looked up
        return e;
    }

    testing::Runtime runtime;
    std::unique_ptr<devserver::DevServer> server = testing::start_devserver();
    RelayOriginCache cache;
    StaticKeyPair viewer_keys = new_keys(), host_keys = new_keys();
};

// What the Host sends: a message, video chunks of both kinds filling packets
// to the limit, a file frame of 60000 bytes, a message of 60000 bytes, sound,
// and an empty packet that the Viewer refuses.
struct HostStream {
    Packet frame = filled(2 * session::kVideoChunk + 5, 1);
    Packet screen_frame = filled(session::kScreenVideoChunk, 2);
    Packet file_data;
    std::string file_header = R"({"type":"fileResult","value":{"requestId":"r1"}})";
    json::Value long_message;
    std::vector<Packet> packets;

    HostStream() {
        auto ready = session::json_packet(session::host_message("ready"));
        packets.push_back(*ready);
        for (auto chunks : {session::video_frame_packets(std::nullopt, 7, frame), session::video_frame_packets(3, 8, screen_frame)})
            packets.insert(packets.end(), chunks->begin(), chunks->end());
        file_data = filled(kMaxSessionPacket - 3 - file_header.size(), 3);
        packets.push_back(*session::file_frame_packet(text_packet(file_header), file_data));
        long_message = session::host_message("chat");
        long_message["text"] = "";
        const std::size_t bare = session::json_packet(long_message)->size();
        long_message["text"] = std::string(kMaxSessionPacket - bare, 'x');
        packets.push_back(*session::json_packet(long_message));
        Packet sound = filled(kMaxSessionPacket, 4);
        sound[0] = session::kSoundPacket;
        packets.push_back(sound);
        packets.push_back({});
    }
};

// What the Viewer sends: a command, a file write of the largest raw chunk, and
// a command padded to 60000 bytes.
struct ViewerStream {
    session::Command pointer{session::command::Pointer{100, 200, 1, true}};
    session::Command write{session::command::FileWrite{"r2", "t2", 57344, "", {}}};
    Packet chunk = filled(session::kFileChunkLimit, 5);
    std::vector<Packet> packets;

    ViewerStream() {
        packets.push_back(text_packet(*session::serialize_command(pointer)));
        packets.push_back(*session::file_frame_packet(text_packet(*session::serialize_command(write)), chunk));
        std::string padded = *session::serialize_command(session::Command{session::command::End{}});
        padded.resize(kMaxSessionPacket, ' ');
        packets.push_back(text_packet(padded));
    }
};

TEST_F(NoiseRelay, EveryPacketKindUpTo60000BytesArrivesInOrderAndUnchangedBothWays) {
    auto [viewer, host] = meet(host_keys.public_key, viewer_keys.public_key);
    ASSERT_TRUE(viewer) << viewer.error().chain();
    ASSERT_TRUE(host) << host.error().chain();
    EXPECT_EQ(server->stats().relay_openings, 2u);

    const HostStream from_host;
    const ViewerStream from_viewer;
    ASSERT_EQ(from_host.packets[1].size(), kMaxSessionPacket);
    ASSERT_EQ(from_host.packets[5].size(), kMaxSessionPacket);

    // Each end sends and receives at the same time, sharing its channel.
    auto [viewer_sent, viewer_got, host_sent, host_got] = runtime.run(
        [&]() -> asio::awaitable<std::tuple<Status, Result<std::vector<Packet>>, Status, Result<std::vector<Packet>>>> {
            co_return co_await (send_all(*viewer, from_viewer.packets) && receive(*viewer, from_host.packets.size()) &&
                                send_all(*host, from_host.packets) && receive(*host, from_viewer.packets.size()));
        }());
    ASSERT_TRUE(viewer_sent) << viewer_sent.error().chain();
    ASSERT_TRUE(host_sent) << host_sent.error().chain();
    ASSERT_TRUE(viewer_got) << viewer_got.error().chain();
    ASSERT_TRUE(host_got) << host_got.error().chain();
    EXPECT_TRUE(*viewer_got == from_host.packets);
    EXPECT_TRUE(*host_got == from_viewer.packets);

    // The Viewer routes and reads each packet.
    session::VideoAssembler video;
    std::vector<session::AssembledFrame> frames;
    std::vector<json::Value> messages;
    std::size_t sounds = 0;
    for (const Packet& p : *viewer_got) {
        auto route = route_host_packet(p);
        if (!route) {
            EXPECT_TRUE(p.empty());
            EXPECT_EQ(route.error().message(), kUnsupportedHostMessage);
            continue;
        }
        switch (*route) {
            case HostPacketRoute::video: {
                auto done = video.push(p);
                ASSERT_TRUE(done) << done.error().chain();
                if (*done) frames.push_back(std::move(**done));
                break;
            }
            case HostPacketRoute::message: {
                auto v = json::read<json::Value>(std::string_view(reinterpret_cast<const char*>(p.data()) + 1, p.size() - 1));
                ASSERT_TRUE(v) << v.error().chain();
                messages.push_back(std::move(*v));
                break;
            }
            case HostPacketRoute::file_frame: {
                auto v = session::parse_host_file_frame(p);
                ASSERT_TRUE(v) << v.error().chain();
                messages.push_back(std::move(*v));
                break;
            }
            case HostPacketRoute::sound: ++sounds; break;
        }
    }
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0], (session::AssembledFrame{7, std::nullopt, from_host.frame}));
    EXPECT_EQ(frames[1], (session::AssembledFrame{8, 3, from_host.screen_frame}));
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(*messages[0].find("type")->as_string(), "ready");
    EXPECT_EQ(*messages[1].find("value")->find("data")->as_string(), base64::encode(from_host.file_data));
    EXPECT_EQ(messages[2], from_host.long_message);
    EXPECT_EQ(sounds, 1u);

    // The Host reads each packet as the command it carries.
    std::vector<session::Command> commands;
    for (const Packet& p : *host_got) {
        auto c = read_viewer_packet(p);
        ASSERT_TRUE(c) << c.error().chain();
        commands.push_back(std::move(*c));
    }
    session::Command written = from_viewer.write;
    std::get<session::command::FileWrite>(written.variant()).raw_data = from_viewer.chunk;
    EXPECT_EQ(commands, (std::vector<session::Command>{from_viewer.pointer, written, session::Command{session::command::End{}}}));

    // Above the limit nothing is sent, and the channel goes on.
    auto too_large = viewer->channel.encrypt(filled(kMaxSessionPacket + 1, 6));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(), kMessageTooLarge);
    auto [again_sent, again_got] = runtime.run([&]() -> asio::awaitable<std::tuple<Status, Result<std::vector<Packet>>>> {
        co_return co_await (send_all(*viewer, from_viewer.packets) && receive(*host, from_viewer.packets.size()));
    }());
    ASSERT_TRUE(again_got) << again_got.error().chain();
    EXPECT_TRUE(*again_got == from_viewer.packets);
}

TEST_F(NoiseRelay, AViewerPinningAnotherHostKeyStopsAndTheHostNeverGetsMessage3) {
    auto [viewer, host] = meet(new_keys().public_key, viewer_keys.public_key);
    ASSERT_FALSE(viewer);
    EXPECT_EQ(viewer.error().message(), kHostKeyMismatch);
    // The Host, expecting this very Viewer, would have finished on message 3; it saw the Viewer leave.
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message(), kPeerClosed);
}

TEST_F(NoiseRelay, AHostPinningAnotherViewerKeyStopsWithoutSendingSessionData) {
    auto [viewer, host] = meet(host_keys.public_key, new_keys().public_key);
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().message(), kViewerKeyMismatch);
    // The Viewer's side was complete; what follows from the Host is only the relay's Close.
    ASSERT_TRUE(viewer) << viewer.error().chain();
    auto next = runtime.run(read_packet(viewer->connection));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), kPeerClosed);
}

TEST_F(NoiseRelay, TwoEndsOfDifferentSessionsNeverAgree) {
    // The relay pairs by session id, so give both the same id and different prologues.
    auto [viewer, host] = runtime.run([&]() -> asio::awaitable<Ends> {
        co_return co_await (
            join(server->origin(), "shared", true, viewer_keys, host_keys.public_key, env(), "session-A") &&
            join(server->origin(), "shared", false, host_keys, viewer_keys.public_key, env(), "session-B"));
    }());
    ASSERT_FALSE(viewer);
    EXPECT_EQ(viewer.error().message(), kDecryptionFailed);
    EXPECT_FALSE(host);
}

}  // namespace
}  // namespace velmora::transport::test
