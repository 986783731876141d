// The static keys, the pinned handshake and the channel on a framed socket
// pair (no relay): message sizes, every way the handshake can end, and the
// channel's limits and counters. The same handshake through the development
// server's relay is in noise_relay_test.cpp.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/core/base64.hpp"
#include "engine/noise/noise_test_support.hpp"
#include "engine/session/packets.hpp"
#include "engine/session/poison_lock.hpp"
#include "engine/transport/handshake.hpp"
#include "engine/transport/session_packets.hpp"
#include "framed_stream.hpp"
#include "static_keys.hpp"
#include "support/async.hpp"

namespace velmora::transport::test {
namespace {

using namespace std::chrono_literals;

Packet filled(std::size_t n, std::uint8_t seed = 0) {
    Packet p(n);
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(seed + i * 7);
    return p;
}

// A wrong key, as valid base64 of 32 bytes.
std::string other_key() { return new_keys().public_key; }

TEST(StaticKeyPair, EachIsFreshWithA44CharacterPublicKeyOf32Bytes) {
    const StaticKeyPair a = new_keys(), b = new_keys();
    EXPECT_NE(a.public_key, b.public_key);
    EXPECT_FALSE(a.private_key == b.private_key);
    for (const StaticKeyPair* k : {&a, &b}) {
        EXPECT_EQ(k->public_key.size(), 44u);
        auto decoded = base64::decode(k->public_key);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), 32u);
        ASSERT_EQ(k->private_key.size(), 32u);
        // The public key belongs to the private one.
        auto pub = crypto::x25519_public_from_private(std::span<const std::uint8_t, 32>(k->private_key.data(), 32));
        ASSERT_TRUE(pub);
        EXPECT_EQ(base64::encode(*pub), k->public_key);
    }
}

// A Viewer and a Host on the two ends of a framed pair. An end whose handshake
// fails drops its connection, as a session does.
class Handshake : public ::testing::Test {
protected:
    struct Ends {
        Result<NoiseChannel> viewer;
        Result<NoiseChannel> host;
    };
    struct Side {
        std::string expected;
        std::string prologue = "session-1";
    };

    // Plain parameters: g++ 12 mishandles aggregates with member defaults as coroutine parameters.
    static asio::awaitable<Result<NoiseChannel>> one_end(FramedStream& stream, bool initiator, const StaticKeyPair& own,
                                                         std::string expected, std::string prologue, Environment env) {
        auto r = co_await noise_handshake(stream, initiator, own, expected, session_prologue(prologue), env);
        if (!r) stream.socket().close();
        co_return r;
    }

    Ends run(Side viewer_side, Side host_side, Environment env = {}) {
        using namespace asio::experimental::awaitable_operators;
        auto [v, h] = runtime.run([&]() -> asio::awaitable<std::tuple<Result<NoiseChannel>, Result<NoiseChannel>>> {
            co_return co_await (one_end(viewer, true, viewer_keys, viewer_side.expected, viewer_side.prologue, env) &&
                                one_end(host, false, host_keys, host_side.expected, host_side.prologue, env));
        }());
        return {std::move(v), std::move(h)};
    }
    Ends run_pinned() { return run({host_keys.public_key}, {viewer_keys.public_key}); }

    testing::Runtime runtime;
    StaticKeyPair viewer_keys = new_keys(), host_keys = new_keys();
    std::pair<FramedStream, FramedStream> ends = framed_pair(runtime.io());
    FramedStream& viewer = ends.first;
    FramedStream& host = ends.second;
};

TEST_F(Handshake, PinnedKeysGiveAChannelBothWaysAfterMessagesOf32_96And64Bytes) {
    auto [v, h] = run_pinned();
    ASSERT_TRUE(v) << v.error().chain();
    ASSERT_TRUE(h) << h.error().chain();
    EXPECT_EQ(sizes(viewer), (std::vector<std::size_t>{32, 64}));
    EXPECT_EQ(sizes(host), (std::vector<std::size_t>{96}));

    // The Viewer sends with the first key and receives with the second.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, kMaxSessionPacket}) {
        const Packet p = filled(n, 3);
        auto to_host = v->encrypt(p);
        ASSERT_TRUE(to_host);
        EXPECT_EQ(h->decrypt(*to_host), p);
        auto to_viewer = h->encrypt(p);
        ASSERT_TRUE(to_viewer);
        EXPECT_NE(*to_viewer, *to_host) << "each direction has its own key";
        EXPECT_EQ(v->decrypt(std::move(*to_viewer)), p);
    }
}

TEST_F(Handshake, AViewerExpectingAnotherHostStopsBeforeMessage3) {
    auto [v, h] = run({other_key()}, {viewer_keys.public_key});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), kHostKeyMismatch);
    EXPECT_EQ(sizes(viewer), std::vector<std::size_t>{32}) << "the Viewer's static key was never sent";
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), kPeerDisconnected);
}

TEST_F(Handshake, AHostExpectingAnotherViewerFailsAfterMessage3AndSendsNothingMore) {
    auto [v, h] = run({host_keys.public_key}, {other_key()});
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(), kViewerKeyMismatch);
    EXPECT_EQ(sizes(host), std::vector<std::size_t>{96});
    // The Viewer cannot tell: its side is complete, and nothing comes after.
    ASSERT_TRUE(v) << v.error().chain();
    auto next = runtime.run(read_packet(viewer));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().message(), kPeerDisconnected);
}

TEST_F(Handshake, ExpectedKeysOfAnotherLengthAreMismatches) {
    const std::string short_key = base64::encode(filled(31));
    auto [v, h] = run({short_key}, {viewer_keys.public_key});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), kHostKeyMismatch);
}

TEST_F(Handshake, DifferentProloguesMakeMessage2FailToDecrypt) {
    auto [v, h] = run({host_keys.public_key, "session-1"}, {viewer_keys.public_key, "session-2"});
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), kDecryptionFailed);
    EXPECT_EQ(sizes(viewer), std::vector<std::size_t>{32});
    EXPECT_FALSE(h);
}

TEST_F(Handshake, AnExpectedKeyThatIsNotCanonicalBase64FailsWithTheDecodersErrorBeforeSending) {
    const std::string good = host_keys.public_key;
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string nonzero_bits = good;  // the last character's two unused bits set
    nonzero_bits[42] = alphabet[alphabet.find(good[42]) | 1];
    for (const std::string& bad : {std::string("not base64!"), good.substr(0, 43), good + "==", nonzero_bits}) {
        SCOPED_TRACE(bad);
        const auto expected_error = base64::decode(bad);
        ASSERT_FALSE(expected_error);
        auto ends = framed_pair(runtime.io());
        for (bool initiator : {true, false}) {
            FramedStream& own = initiator ? ends.first : ends.second;
            auto r = runtime.run(noise_handshake(own, initiator, initiator ? viewer_keys : host_keys, bad,
                                                 session_prologue("s")));
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), expected_error.error());
            EXPECT_TRUE(own.sent().empty());
        }
    }
}

TEST_F(Handshake, APeerThatNeverAnswersEndsItAtTheTimeLimit) {
    Environment env;
    env.timeouts.noise_handshake = 200ms;
    const auto started = std::chrono::steady_clock::now();
    for (bool initiator : {true, false}) {
        FramedStream& own = initiator ? viewer : host;
        auto r = runtime.run(noise_handshake(own, initiator, viewer_keys, host_keys.public_key, session_prologue("s"), env));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kDeadlineElapsed);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_EQ(Environment{}.timeouts.noise_handshake, 150s);
}

using Script = std::function<asio::awaitable<void>(FramedStream&)>;

asio::awaitable<bool> play(Script script, FramedStream& stream) {
    co_await script(stream);
    co_return true;
}

TEST_F(Handshake, ErrorsOfTheConnectionAndOfTheMessagesEndItAsTheyAre) {
    struct Case {
        const char* what;
        Script peer;
        std::string_view expected;
    };
    const std::vector<Case> cases = {
        {"disconnect",
         [](FramedStream& s) -> asio::awaitable<void> {
             (void)co_await read_packet(s);
             s.socket().close();
         },
         kPeerDisconnected},
        {"a message 2 of noise",
         [](FramedStream& s) -> asio::awaitable<void> {
             (void)co_await read_packet(s);
             (void)co_await write_packet(s, filled(96, 9));
         },
         kDecryptionFailed},
        {"a short message 2",
         [](FramedStream& s) -> asio::awaitable<void> {
             (void)co_await read_packet(s);
             (void)co_await write_packet(s, filled(40, 9));
         },
         "Noise message too short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto [ours, theirs] = framed_pair(runtime.io());
        using namespace asio::experimental::awaitable_operators;
        auto [r, done] = runtime.run([&]() -> asio::awaitable<std::tuple<Result<NoiseChannel>, bool>> {
            co_return co_await (noise_handshake(ours, true, viewer_keys, host_keys.public_key, session_prologue("s")) &&
                                play(c.peer, theirs));
        }());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.expected);
        EXPECT_EQ(ours.sent().size(), 1u);
    }
}

TEST_F(Handshake, AStaticKeyThatIsNot32BytesIsRefused) {
    StaticKeyPair broken = viewer_keys;
    broken.private_key.resize(31);
    auto r = runtime.run(noise_handshake(viewer, true, broken, host_keys.public_key, session_prologue("s")));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), kInvalidStaticKey);
    EXPECT_TRUE(viewer.sent().empty());
}

// ---- the channel

// Two channels from a handshake in memory; the state can be reached for tests of the lock and counters.
struct Channels {
    std::unique_ptr<Guarded<noise::Transport>> viewer_state, host_state;
    Channels() {
        namespace nt = velmora::noise::test;
        auto i = nt::make(nt::xx_config(noise::Role::initiator, nt::new_key_pair()));
        auto r = nt::make(nt::xx_config(noise::Role::responder, nt::new_key_pair()));
        if (!nt::run_handshake(i, r)) throw std::runtime_error("handshake failed");
        viewer_state = std::make_unique<Guarded<noise::Transport>>(std::move(*i.split()));
        host_state = std::make_unique<Guarded<noise::Transport>>(std::move(*r.split()));
    }
};

TEST(NoiseChannel, PlaintextUpTo60000BytesGivesMessagesOfPlaintextAndTag) {
    Channels c;
    auto& receive_counter = c.host_state->lock()->receive_cipher();
    NoiseChannel viewer(std::move(c.viewer_state)), host(std::move(c.host_state));

    auto largest = viewer.encrypt(filled(kMaxSessionPacket));
    ASSERT_TRUE(largest);
    EXPECT_EQ(largest->size(), kMaxChannelMessage);
    EXPECT_EQ(host.decrypt(*largest), filled(kMaxSessionPacket));

    auto too_large = viewer.encrypt(filled(kMaxSessionPacket + 1));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(), kMessageTooLarge);

    auto empty = viewer.encrypt({});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->size(), 16u);
    auto opened = host.decrypt(*empty);
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->empty());
    EXPECT_EQ(receive_counter.nonce(), 2u) << "the refused plaintext used no counter";

    // What is refused on receipt, by size, before the cipher is asked; the counter stays.
    for (auto [size, text] : {std::pair{kMaxChannelMessage + 1, kMessageTooLarge}, std::pair{std::size_t{15}, kDecryptionFailed}}) {
        SCOPED_TRACE(size);
        const Packet message = filled(size);
        auto r = host.decrypt(message);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), text);
        auto in_place = host.decrypt(filled(size));
        ASSERT_FALSE(in_place);
        EXPECT_EQ(in_place.error().message(), text);
        EXPECT_EQ(receive_counter.nonce(), 2u);
    }
}

TEST(NoiseChannel, AnAlteredMessageIsRefusedWithoutAdvancingTheCounter) {
    Channels c;
    NoiseChannel viewer(std::move(c.viewer_state)), host(std::move(c.host_state));
    auto first = viewer.encrypt(filled(1000, 1));
    auto second = viewer.encrypt(filled(1000, 2));
    ASSERT_TRUE(first && second);

    for (std::size_t at : {std::size_t{0}, std::size_t{999}, first->size() - 1}) {
        Packet altered = *first;
        altered[at] ^= 0x01;
        auto r = host.decrypt(altered);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), kDecryptionFailed);
        EXPECT_FALSE(host.decrypt(std::move(altered)));
    }
    // While the first is missing, the second cannot be read; then both in order.
    EXPECT_FALSE(host.decrypt(*second));
    EXPECT_EQ(host.decrypt(*first), filled(1000, 1));
    EXPECT_EQ(host.decrypt(*second), filled(1000, 2));
    // A repeated message is refused.
    EXPECT_FALSE(host.decrypt(*second));
}

TEST(NoiseChannel, APoisonedLockFailsEveryOperation) {
    Channels c;
    testing_support::poison(*c.viewer_state);
    NoiseChannel viewer(std::move(c.viewer_state));
    auto sealed = viewer.encrypt(filled(10));
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message(), "Cipher lock poisoned");
    auto opened = viewer.decrypt(filled(40));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "Cipher lock poisoned");
}

TEST(NoiseChannel, TheLastCounterValueIsNeverUsed) {
    Channels c;
    c.viewer_state->lock()->send_cipher().set_nonce(noise::kMaxNonce - 1);
    c.host_state->lock()->receive_cipher().set_nonce(noise::kMaxNonce - 1);
    NoiseChannel viewer(std::move(c.viewer_state)), host(std::move(c.host_state));
    auto last = viewer.encrypt(filled(5));
    ASSERT_TRUE(last);
    EXPECT_EQ(host.decrypt(*last), filled(5));
    auto spent = viewer.encrypt(filled(5));
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().message(), "Noise nonce exhausted");
}

// ---- where a received packet goes

TEST(SessionPackets, TheViewerRoutesHostPacketsByKind) {
    struct Case {
        Packet packet;
        std::optional<HostPacketRoute> route;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt},
        {{0}, std::nullopt},
        {{1}, HostPacketRoute::video},
        {{2, '{'}, HostPacketRoute::message},
        {{3}, HostPacketRoute::file_frame},
        {{4, 0}, HostPacketRoute::video},
        {{5, 1, 2}, HostPacketRoute::sound},
        {{6}, std::nullopt},
        {{'{'}, std::nullopt},
        {{255}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.packet.empty() ? -1 : c.packet[0]);
        auto r = route_host_packet(c.packet);
        if (c.route) {
            ASSERT_TRUE(r);
            EXPECT_EQ(*r, *c.route);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message(), kUnsupportedHostMessage);
        }
    }
}

TEST(SessionPackets, TheHostReadsFileFramesAndCommandsApart) {
    auto header = session::serialize_command(session::Command{session::command::FileWrite{"r1", "t1", 4096, "", {}}});
    ASSERT_TRUE(header);
    const Packet data = filled(session::kFileChunkLimit);
    auto frame = session::file_frame_packet(std::span(reinterpret_cast<const std::uint8_t*>(header->data()), header->size()), data);
    ASSERT_TRUE(frame);
    auto write = read_viewer_packet(*frame);
    ASSERT_TRUE(write) << write.error().chain();
    const auto* w = std::get_if<session::command::FileWrite>(&write->variant());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->offset, 4096u);
    EXPECT_EQ(w->raw_data, std::optional<std::vector<std::uint8_t>>(data));

    const std::string text = R"({"type":"end"})";
    auto end = read_viewer_packet(Packet(text.begin(), text.end()));
    ASSERT_TRUE(end) << end.error().chain();
    EXPECT_TRUE(std::holds_alternative<session::command::End>(end->variant()));

    // A command of up to 60000 bytes; any other first byte, an empty packet too, is a command's text.
    std::string padded = text + std::string(kMaxSessionPacket - text.size(), ' ');
    EXPECT_TRUE(read_viewer_packet(Packet(padded.begin(), padded.end())));
    padded += ' ';
    auto too_large = read_viewer_packet(Packet(padded.begin(), padded.end()));
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message(), "Command too large");
    EXPECT_FALSE(read_viewer_packet({}));
    EXPECT_FALSE(read_viewer_packet(Packet{3, 0}));
}

}  // namespace
}  // namespace velmora::transport::test
