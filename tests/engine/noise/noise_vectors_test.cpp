// The cacophony Noise vectors for N and XX over 25519/ChaChaPoly/BLAKE2s:
// every handshake message, the handshake hash and the transport messages
// after Split(), with our code playing both initiator and responder. Each side
// writes its own messages (checked byte for byte) and reads the vector's bytes
// for the other side's (checked against the payload).

#include <gtest/gtest.h>

#include <string>

#include "../crypto/vector_file.hpp"
#include "engine/core/hex.hpp"
#include "engine/noise/handshake_state.hpp"

namespace velmora::noise {
namespace {

using test::hex_field;

// Builds a handshake configuration for both roles from a vector object, then walks the two states
// through the vector's message list in lockstep. Whichever side writes message i, the other reads
// it, so both states advance together and the messages must be taken in order. Once the handshake
// is finished, both states are split and the rest of the same list goes through the resulting
// transports. A key the vector does not give becomes an empty optional, which lets one set of
// helpers serve both patterns.
std::optional<KeyPair> key_pair(const boost::json::object& v, std::string_view field) {
    if (!v.contains(field)) return std::nullopt;
    const auto priv = hex_field(v, field);
    auto pair = crypto::x25519_from_private(std::span<const std::uint8_t, 32>(priv.data(), 32));
    // GoogleTest's ASSERT macros need a function returning void, so a bad key is thrown instead;
    // the framework reports the exception as a failure of the test.
    if (!pair) throw std::runtime_error("bad key in vector");
    return std::move(*pair);
}

// Empty when the side does not know its peer's key beforehand. The initiator of N must know it,
// because that pattern encrypts to the responder's static key from the first message.
std::optional<PublicKey> public_key(const boost::json::object& v, std::string_view field) {
    if (!v.contains(field)) return std::nullopt;
    const auto bytes = hex_field(v, field);
    PublicKey key{};
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
}

HandshakeConfig config_for(const boost::json::object& v, Pattern pattern, Role role) {
    const std::string side = role == Role::initiator ? "init_" : "resp_";
    HandshakeConfig c;
    c.pattern = pattern;
    c.role = role;
    c.prologue = hex_field(v, side + "prologue");
    c.local_static = key_pair(v, side + "static");
    c.remote_static = public_key(v, side + "remote_static");
    // A fresh random ephemeral key would change the handshake bytes on each run, so the byte
    // comparison works only with the vector's own key.
    c.fixed_ephemeral = key_pair(v, side + "ephemeral");
    return c;
}

TEST(NoiseVectors, CacophonyNAndXX) {
    const auto file = test::load_vector_file("noise/cacophony-25519-chachapoly-blake2s.json").as_object();
    // Vectors with other protocol names are skipped silently. Without this count, a renamed
    // protocol or an emptied file would let the test pass having checked nothing.
    int protocols_checked = 0;
    for (const auto& value : file.at("vectors").as_array()) {
        const auto& v = value.as_object();
        const std::string_view name = v.at("protocol_name").as_string();
        Pattern pattern;
        if (name == protocol_name(Pattern::N)) {
            pattern = Pattern::N;
        } else if (name == protocol_name(Pattern::XX)) {
            pattern = Pattern::XX;
        } else {
            continue;
        }
        SCOPED_TRACE(std::string(name));
        ++protocols_checked;
        const bool one_way = pattern == Pattern::N;

        auto initiator = HandshakeState::create(config_for(v, pattern, Role::initiator));
        auto responder = HandshakeState::create(config_for(v, pattern, Role::responder));
        ASSERT_TRUE(initiator) << initiator.error().chain();
        ASSERT_TRUE(responder) << responder.error().chain();

        const auto& messages = v.at("messages").as_array();
        // Declared outside the loop because the transport loop goes on from the same index: N
        // finishes after one message and leaves 1, XX after three and leaves 3.
        std::size_t i = 0;
        for (; i < messages.size() && !initiator->is_finished(); ++i) {
            SCOPED_TRACE("handshake message " + std::to_string(i));
            const auto& m = messages[i].as_object();
            const auto payload = hex_field(m, "payload");
            const auto ciphertext = hex_field(m, "ciphertext");
            const bool from_initiator = i % 2 == 0;
            HandshakeState& sender = from_initiator ? *initiator : *responder;
            HandshakeState& receiver = from_initiator ? *responder : *initiator;
            ASSERT_TRUE(sender.is_write_turn());
            ASSERT_FALSE(receiver.is_write_turn());

            auto written = sender.write_message(payload);
            ASSERT_TRUE(written) << written.error().chain();
            EXPECT_EQ(hex::encode(*written), hex::encode(ciphertext));
            auto read = receiver.read_message(ciphertext);
            ASSERT_TRUE(read) << read.error().chain();
            EXPECT_EQ(hex::encode(*read), hex::encode(payload));
        }
        // The loop also ends when the messages run out, and it asks only the initiator, so both
        // sides are checked before their hashes are read.
        ASSERT_TRUE(initiator->is_finished());
        ASSERT_TRUE(responder->is_finished());
        EXPECT_EQ(hex::encode(initiator->handshake_hash()), v.at("handshake_hash").as_string());
        EXPECT_EQ(hex::encode(responder->handshake_hash()), v.at("handshake_hash").as_string());

        // Each side learnt the other's static key where the pattern sends it.
        if (pattern == Pattern::XX) {
            EXPECT_EQ(initiator->remote_static(), key_pair(v, "resp_static")->public_key);
            EXPECT_EQ(responder->remote_static(), key_pair(v, "init_static")->public_key);
        } else {
            EXPECT_EQ(initiator->remote_static(), key_pair(v, "resp_static")->public_key);
            // N never sends the initiator's static key, so the responder ends the handshake
            // without knowing who wrote to it.
            EXPECT_FALSE(responder->remote_static());
        }

        auto a = initiator->split();
        auto b = responder->split();
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->handshake_hash(), initiator->handshake_hash());

        // Two-way patterns keep alternating senders; one-way ones only send
        // from the initiator.
        for (; i < messages.size(); ++i) {
            SCOPED_TRACE("transport message " + std::to_string(i));
            const auto& m = messages[i].as_object();
            const auto payload = hex_field(m, "payload");
            const auto ciphertext = hex_field(m, "ciphertext");
            // In XX, message 3 is the first transport message and, being odd, comes from the
            // responder. In N the first is message 1, also odd, yet it must come from the
            // initiator.
            const bool from_initiator = one_way || i % 2 == 0;
            // Each direction numbers its messages with an implicit nonce, so skipping or
            // reordering one would make the later ones fail.
            Transport& sender = from_initiator ? *a : *b;
            Transport& receiver = from_initiator ? *b : *a;
            auto sealed = sender.encrypt(payload);
            ASSERT_TRUE(sealed) << sealed.error().chain();
            EXPECT_EQ(hex::encode(*sealed), hex::encode(ciphertext));
            auto opened = receiver.decrypt(ciphertext);
            ASSERT_TRUE(opened) << opened.error().chain();
            EXPECT_EQ(hex::encode(*opened), hex::encode(payload));
        }
        if (one_way) {
            EXPECT_FALSE(b->can_send());
            EXPECT_FALSE(a->can_receive());
        }
    }
    EXPECT_EQ(protocols_checked, 2);
}

}  // namespace
}  // namespace velmora::noise
