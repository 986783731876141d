// Noise handshake refusals: wrong prologue or key, damaged, truncated,
// oversize and out-of-turn messages, bad configurations, and key pinning. A
// refused message must leave the handshake able to take the genuine one.

#include <gtest/gtest.h>

#include <functional>

#include "noise_test_support.hpp"

namespace velmora::noise {
namespace {

using test::bytes;
using test::make;
using test::new_key_pair;
using test::run_handshake;
using test::xx_config;

using Mutation = std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)>;

// Flips the lowest bit of one byte. Like the other two makers, it returns a function that works on
// its own copy, so the genuine message stays intact for later delivery. at() throws for an offset
// outside the message, so a wrong offset in a table cannot go unnoticed.
Mutation flip(std::size_t at) {
    return [at](std::vector<std::uint8_t> v) {
        v.at(at) ^= 0x01;
        return v;
    };
}
// Meant for sizes below that of the message, since resize would fill a larger one with zeros.
Mutation truncate_to(std::size_t size) {
    return [size](std::vector<std::uint8_t> v) {
        v.resize(size);
        return v;
    };
}
Mutation append_byte() {
    return [](std::vector<std::uint8_t> v) {
        v.push_back(0);
        return v;
    };
}

struct Damage {
    const char* name;
    Mutation mutate;
    const char* error;
};

// Delivers a damaged copy of `genuine` and expects the refusal; callers then
// deliver the genuine message, which must still be accepted.
void expect_refused(HandshakeState& receiver, const std::vector<std::uint8_t>& genuine, const Damage& d) {
    SCOPED_TRACE(d.name);
    auto r = receiver.read_message(d.mutate(genuine));
    // A fatal assertion leaves only this helper, and the calling test goes on to its next damage.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), d.error);
    // The refusal must not use up the turn: the receiver still waits for the same message.
    EXPECT_FALSE(receiver.is_write_turn());
}

TEST(NoiseHandshake, XXCompletesWithPayloadsAndPinnableKeys) {
    const KeyPair viewer = new_key_pair();
    const KeyPair host = new_key_pair();
    HandshakeState i = make(xx_config(Role::initiator, viewer));
    HandshakeState r = make(xx_config(Role::responder, host));
    EXPECT_FALSE(i.remote_static());

    // The first payload travels in clear, as no key has been agreed yet. It is still delivered to
    // the reader like the later ones.
    auto m1 = i.write_message(bytes("hello"));
    ASSERT_TRUE(m1);
    EXPECT_EQ(r.read_message(*m1), bytes("hello"));
    auto m2 = r.write_message(bytes("host payload"));
    ASSERT_TRUE(m2);
    EXPECT_EQ(i.read_message(*m2), bytes("host payload"));
    // The initiator knows the host's key before it commits its own identity.
    ASSERT_TRUE(i.remote_static());
    EXPECT_EQ(*i.remote_static(), host.public_key);
    // The responder learns the viewer's key only from message 3, so it has nothing to pin at this
    // point.
    EXPECT_FALSE(r.remote_static());
    EXPECT_TRUE(i.is_write_turn());

    // An empty payload is valid and must read back as an empty vector, not as a failure.
    auto m3 = i.write_message({});
    ASSERT_TRUE(m3);
    EXPECT_EQ(r.read_message(*m3), std::vector<std::uint8_t>{});
    EXPECT_EQ(r.remote_static(), viewer.public_key);
    // Equal hashes show that both sides took in the same sequence of messages.
    EXPECT_EQ(i.handshake_hash(), r.handshake_hash());
}

TEST(NoiseHandshake, EphemeralKeysAreRandomByDefault) {
    const KeyPair k = new_key_pair();
    // Both handshakes use the same static key, and the first XX message does not carry it. With an
    // empty payload the message is just the ephemeral key, so only that can make the two differ.
    auto a = make(xx_config(Role::initiator, k)).write_message({});
    auto b = make(xx_config(Role::initiator, k)).write_message({});
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
}

TEST(NoiseHandshake, WrongPrologueFailsAtTheFirstAuthenticatedMessage) {
    {
        HandshakeState i = make(xx_config(Role::initiator, new_key_pair(), "session-1"));
        HandshakeState r = make(xx_config(Role::responder, new_key_pair(), "session-2"));
        auto m1 = i.write_message({});
        ASSERT_TRUE(m1);
        ASSERT_TRUE(r.read_message(*m1));  // message 1 is not authenticated yet
        auto m2 = r.write_message({});
        ASSERT_TRUE(m2);
        // Message 2 is the first with encrypted parts. Their tags depend on everything hashed so
        // far, the prologue included, so the initiator is the side that notices the difference.
        auto read = i.read_message(*m2);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "Noise decryption failed");
        EXPECT_FALSE(i.remote_static());
    }
    {
        const KeyPair host = new_key_pair();
        // In pattern N the initiator already knows the responder's key, so its only message is
        // encrypted and a different prologue shows at once.
        HandshakeState i = make(test::n_initiator_config(host.public_key, "tenant-a"));
        HandshakeState r = make(test::n_responder_config(host, "tenant-b"));
        auto m = i.write_message(bytes("sealed"));
        ASSERT_TRUE(m);
        auto read = r.read_message(*m);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message(), "Noise decryption failed");
    }
}

TEST(NoiseHandshake, NToTheWrongKeyCannotBeRead) {
    const KeyPair host = new_key_pair();
    const KeyPair other = new_key_pair();
    // The message is sealed to other while the reader holds host, so the two sides derive
    // different keys and the tag does not match.
    HandshakeState i = make(test::n_initiator_config(other.public_key));
    HandshakeState r = make(test::n_responder_config(host));
    auto m = i.write_message(bytes("secret"));
    ASSERT_TRUE(m);
    auto read = r.read_message(*m);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Noise decryption failed");
}

TEST(NoiseHandshake, DamagedXXMessagesAreRefusedWithoutSpoilingTheState) {
    HandshakeState i = make(xx_config(Role::initiator, new_key_pair()));
    HandshakeState r = make(xx_config(Role::responder, new_key_pair()));

    // Message 1: e (32) ‖ payload (clear: no key yet).
    auto m1 = i.write_message(bytes("p1"));
    ASSERT_TRUE(m1);
    ASSERT_EQ(m1->size(), 34u);
    // Only lengths can be refused in message 1. It has no tag, so a changed byte would go through
    // here and show up in a later message.
    for (const Damage& d : {Damage{"shorter than e", truncate_to(31), "Noise message too short"},
                            Damage{"empty", truncate_to(0), "Noise message too short"}}) {
        expect_refused(r, *m1, d);
    }
    ASSERT_EQ(r.read_message(*m1), bytes("p1"));

    // Message 2: e (32) ‖ s (32 + 16) ‖ payload (2 + 16).
    auto m2 = r.write_message(bytes("p2"));
    ASSERT_TRUE(m2);
    // 32 + 48 + 18 bytes. The encrypted s fills bytes 32 to 79 with its tag from 64, the payload
    // is at 80 and 81, and its tag runs from 82 to 97. The offsets in the table below depend on
    // this layout.
    ASSERT_EQ(m2->size(), 98u);
    // The two error texts depend on how much is left. Cut to 60 bytes, 28 remain for the 48 of s;
    // cut to 95, 15 remain for a 16-byte tag: both are too short. Cut to 97, 17 bytes remain,
    // enough for a tag and one byte of payload, so the fault appears only when decryption fails.
    for (const Damage& d : {
             Damage{"e changed", flip(0), "Noise decryption failed"},
             Damage{"encrypted s changed", flip(40), "Noise decryption failed"},
             Damage{"s tag changed", flip(79), "Noise decryption failed"},
             Damage{"payload changed", flip(80), "Noise decryption failed"},
             Damage{"payload tag changed", flip(97), "Noise decryption failed"},
             Damage{"truncated inside s", truncate_to(60), "Noise message too short"},
             Damage{"truncated before the payload tag", truncate_to(95), "Noise message too short"},
             Damage{"truncated by one", truncate_to(97), "Noise decryption failed"},
             Damage{"one byte appended", append_byte(), "Noise decryption failed"},
         }) {
        expect_refused(i, *m2, d);
        // With damage at byte 80 or 97 the encrypted s is intact and decrypts before the payload
        // fails. The key read from it must therefore be undone along with the rest of the state.
        EXPECT_FALSE(i.remote_static()) << "a refused message must not set the remote key";
    }
    ASSERT_EQ(i.read_message(*m2), bytes("p2"));

    // Message 3: s (32 + 16) ‖ payload (2 + 16).
    auto m3 = i.write_message(bytes("p3"));
    ASSERT_TRUE(m3);
    ASSERT_EQ(m3->size(), 66u);
    // No ephemeral key comes first in this message, so byte 3 already lies in the encrypted s, and
    // 40 bytes are fewer than the 48 that s needs.
    for (const Damage& d : {
             Damage{"encrypted s changed", flip(3), "Noise decryption failed"},
             Damage{"payload tag changed", flip(65), "Noise decryption failed"},
             Damage{"truncated", truncate_to(40), "Noise message too short"},
         }) {
        expect_refused(r, *m3, d);
        EXPECT_FALSE(r.remote_static());
    }
    ASSERT_EQ(r.read_message(*m3), bytes("p3"));

    auto a = i.split();
    auto b = r.split();
    ASSERT_TRUE(a && b);
    // A record that decrypts after all the refusals shows that none of them disturbed the keys or
    // counters on either side.
    auto sealed = a->encrypt(bytes("after the retries"));
    ASSERT_TRUE(sealed);
    EXPECT_EQ(b->decrypt(*sealed), bytes("after the retries"));
}

TEST(NoiseHandshake, DamagedNMessageIsRefusedWithoutSpoilingTheState) {
    const KeyPair host = new_key_pair();
    HandshakeState i = make(test::n_initiator_config(host.public_key));
    HandshakeState r = make(test::n_responder_config(host));
    auto m = i.write_message(bytes("password"));
    ASSERT_TRUE(m);
    ASSERT_EQ(m->size(), 32u + 8u + 16u);
    // Byte 31 is the last of e, so changing it alters the key agreement rather than the
    // ciphertext. Cut to 32 bytes, e is whole but the payload tag is missing, which counts as too
    // short.
    for (const Damage& d : {
             Damage{"e changed", flip(31), "Noise decryption failed"},
             Damage{"payload changed", flip(33), "Noise decryption failed"},
             Damage{"truncated to e", truncate_to(32), "Noise message too short"},
             Damage{"shorter than e", truncate_to(10), "Noise message too short"},
         }) {
        expect_refused(r, *m, d);
    }
    EXPECT_EQ(r.read_message(*m), bytes("password"));
    // N consists of a single message, so the responder is done as soon as it has read it.
    EXPECT_TRUE(r.is_finished());
}

TEST(NoiseHandshake, MessageSizeLimit) {
    constexpr std::size_t kLimit = 65535;  // written out, so an off-by-one in the code shows
    const KeyPair k = new_key_pair();
    {
        // Message 1 is e (32 bytes) and a clear payload.
        HandshakeState i = make(xx_config(Role::initiator, k));
        // 65504 bytes of payload and 32 of e make 65536, one over the limit. The next write, one
        // byte smaller, reaches 65535 exactly.
        auto over = i.write_message(std::vector<std::uint8_t>(kLimit - 32 + 1));
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().message(), "Noise message too large");
        // A refused write keeps the turn, and the same state then writes the largest message.
        EXPECT_TRUE(i.is_write_turn());
        auto largest = i.write_message(std::vector<std::uint8_t>(kLimit - 32));
        ASSERT_TRUE(largest);
        EXPECT_EQ(largest->size(), kLimit);

        HandshakeState r = make(xx_config(Role::responder, new_key_pair()));
        // A copy, because the genuine message is delivered to the same responder after the
        // oversize one.
        auto too_big = largest.value();
        too_big.push_back(0);
        auto refused = r.read_message(too_big);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().message(), "Noise message too large");
        EXPECT_TRUE(r.read_message(*largest));

        // Message 2 adds e, an encrypted s and a tag.
        const std::size_t room = kLimit - 32 - 48 - 16;
        // The overhead is 32 + 48 + 16 = 96 bytes, so 65439 bytes of payload fit and 65440 do not.
        auto over2 = r.write_message(std::vector<std::uint8_t>(room + 1));
        ASSERT_FALSE(over2);
        EXPECT_EQ(over2.error().message(), "Noise message too large");
        auto m2 = r.write_message(std::vector<std::uint8_t>(room));
        ASSERT_TRUE(m2);
        EXPECT_EQ(m2->size(), kLimit);
        EXPECT_EQ(i.read_message(*m2), std::vector<std::uint8_t>(room));
    }
}

TEST(NoiseHandshake, MessagesOutOfTurnAndAfterTheEnd) {
    HandshakeState i = make(xx_config(Role::initiator, new_key_pair()));
    HandshakeState r = make(xx_config(Role::responder, new_key_pair()));
    auto early_write = r.write_message({});
    ASSERT_FALSE(early_write);
    EXPECT_EQ(early_write.error().message(), "Noise handshake message out of turn");
    // 32 bytes would be long enough for a first message, so it is the turn that is refused here,
    // not the length.
    auto early_read = i.read_message(std::vector<std::uint8_t>(32));
    ASSERT_FALSE(early_read);
    EXPECT_EQ(early_read.error().message(), "Noise handshake message out of turn");
    auto early_split = i.split();
    ASSERT_FALSE(early_split);
    EXPECT_EQ(early_split.error().message(), "Noise handshake not finished");

    // The same two states complete the handshake, so the three early calls have left no trace in
    // them.
    ASSERT_TRUE(run_handshake(i, r));
    for (HandshakeState* h : {&i, &r}) {
        EXPECT_FALSE(h->is_write_turn());
        auto w = h->write_message({});
        ASSERT_FALSE(w);
        EXPECT_EQ(w.error().message(), "Noise handshake already finished");
        auto rd = h->read_message(std::vector<std::uint8_t>(64));
        ASSERT_FALSE(rd);
        EXPECT_EQ(rd.error().message(), "Noise handshake already finished");
    }
    // Taken before the split and compared at the end, as the hash must stay readable and unchanged
    // after the transport keys are handed out.
    const HandshakeHash hash = i.handshake_hash();
    ASSERT_TRUE(i.split());
    // Split works once for each handshake. A second set of transports with the same keys could
    // repeat nonces.
    auto again = i.split();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "Noise handshake already split");
    EXPECT_EQ(i.handshake_hash(), hash);
}

TEST(NoiseHandshake, LowOrderEphemeralFromThePeerIsRefused) {
    HandshakeState r = make(xx_config(Role::responder, new_key_pair()));
    // An all-zero e: message 1 itself carries no authentication, so the
    // refusal comes at the first key agreement with it.
    ASSERT_TRUE(r.read_message(std::vector<std::uint8_t>(32)));
    // Tried twice to show that the failed write leaves the state as it was: the second attempt
    // meets the same error, not one about turns.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto m2 = r.write_message({});
        ASSERT_FALSE(m2);
        EXPECT_EQ(m2.error().message(), "Noise key agreement failed");
        EXPECT_TRUE(r.is_write_turn());
    }

    const KeyPair host = new_key_pair();
    HandshakeState n = make(test::n_responder_config(host));
    // e and a bare tag are the shortest message N can have, so the length check passes. N agrees a
    // key with e while reading, so the refusal comes here and not at a later write.
    auto read = n.read_message(std::vector<std::uint8_t>(32 + 16));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Noise key agreement failed");
}

TEST(NoiseHandshake, ConfigurationsThatDoNotFitThePattern) {
    const KeyPair k = new_key_pair();
    // Takes the configuration by value, so each case edits its own copy.
    const auto with = [](HandshakeConfig c, const std::function<void(HandshakeConfig&)>& f) {
        f(c);
        return c;
    };
    // Each case starts from a configuration that fits its role and changes one field, so the error
    // belongs to that change. In XX both sides bring a static key and learn the other's on the
    // way. In N the initiator has only the responder's public key, and the responder only its own
    // pair.
    const struct {
        const char* name;
        HandshakeConfig config;
        const char* error;
    } cases[] = {
        {"XX without a static key", with(xx_config(Role::initiator, k), [](auto& c) { c.local_static.reset(); }),
         "Noise pattern XX needs a local static key pair"},
        {"XX with a remote key", with(xx_config(Role::responder, k), [&](auto& c) { c.remote_static = k.public_key; }),
         "Noise pattern XX learns the remote static key in the handshake"},
        {"N initiator without the responder's key",
         with(test::n_initiator_config(k.public_key), [](auto& c) { c.remote_static.reset(); }),
         "Noise pattern N needs the responder's static key"},
        {"N initiator with a static key",
         with(test::n_initiator_config(k.public_key), [&](auto& c) { c.local_static = k; }),
         "Noise pattern N takes no initiator static key"},
        {"N responder without a static key",
         with(test::n_responder_config(k), [](auto& c) { c.local_static.reset(); }),
         "Noise pattern N needs the responder's static key pair"},
        {"N responder with a remote key",
         with(test::n_responder_config(k), [&](auto& c) { c.remote_static = k.public_key; }),
         "Noise pattern N takes no remote static key for the responder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A configuration that does not fit is refused at creation, before there is a state that
        // could read or write.
        auto h = HandshakeState::create(c.config);
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message(), c.error);
    }
}

TEST(NoiseHandshake, OneWayTransportRefusesTheReverseDirection) {
    const KeyPair host = new_key_pair();
    HandshakeState i = make(test::n_initiator_config(host.public_key));
    HandshakeState r = make(test::n_responder_config(host));
    ASSERT_TRUE(run_handshake(i, r));
    auto a = i.split();
    auto b = r.split();
    ASSERT_TRUE(a && b);
    auto m = a->encrypt(bytes("record"));
    ASSERT_TRUE(m);
    EXPECT_EQ(b->decrypt(*m), bytes("record"));

    // N gives keys for one direction only, from initiator to responder, so the responder has
    // nothing to encrypt with.
    auto reverse = b->encrypt(bytes("reply"));
    ASSERT_FALSE(reverse);
    EXPECT_EQ(reverse.error().message(), "Noise channel is one-way");
    // The record is genuine and was read by the other side just before, so the refusal concerns
    // the direction and not the data.
    auto reverse_read = a->decrypt(*m);
    ASSERT_FALSE(reverse_read);
    EXPECT_EQ(reverse_read.error().message(), "Noise channel is one-way");
}

}  // namespace
}  // namespace velmora::noise
