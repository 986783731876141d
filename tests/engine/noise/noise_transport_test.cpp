// Noise transport and CipherState rules: size limits, tampering, replay and
// reordering, nonce exhaustion, in-place use and rekeying. After every refusal
// the channel must still carry the genuine message.

#include <gtest/gtest.h>

#include <functional>

#include "engine/core/hex.hpp"
#include "engine/crypto/chacha20_poly1305.hpp"
#include "noise_test_support.hpp"

namespace velmora::noise {
namespace {

using test::bytes;
using test::xx_session;

// Written out rather than taken from the code, so an off-by-one there shows.
constexpr std::size_t kLargestMessage = 65535;
// The tag counts towards the message limit, which leaves 65519 bytes for plaintext.
constexpr std::size_t kLargestPlaintext = 65535 - 16;
// Noise keeps the nonce 2^64-1 for rekeying, so the last one a message may use is 2^64-2.
constexpr std::uint64_t kReservedNonce = 0xffffffffffffffff;

// Mixing in the high byte makes neighbouring 256-byte blocks differ: byte 0 is 0 while byte 256 is
// 1. A block written to the wrong place therefore shows.
std::vector<std::uint8_t> filled(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
    return v;
}

TEST(NoiseTransport, BothDirectionsCarryMessagesUpToTheLimit) {
    auto s = xx_session();
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{60000}, kLargestPlaintext}) {
        SCOPED_TRACE(size);
        const auto plain = filled(size);
        auto there = s.initiator.encrypt(plain);
        ASSERT_TRUE(there) << there.error().chain();
        EXPECT_EQ(there->size(), size + 16);
        EXPECT_EQ(s.responder.decrypt(*there), plain);
        auto back = s.responder.encrypt(plain);
        ASSERT_TRUE(back);
        // Both directions have sent equally many messages, so the nonce and plaintext match here
        // and only a different key can change the result.
        EXPECT_NE(*back, *there) << "each direction has its own key";
        EXPECT_EQ(s.initiator.decrypt(*back), plain);
    }
}

TEST(NoiseTransport, RefusesOversizeAndUndersizeMessages) {
    auto s = xx_session();
    auto big = s.initiator.encrypt(filled(kLargestPlaintext + 1));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "Noise message too large");
    // A refused message must not use up a nonce. Otherwise the sender would move to 1 while the
    // receiver stayed at 0, and the genuine message at the end would fail.
    EXPECT_EQ(s.initiator.send_cipher().nonce(), 0u);

    const struct {
        std::size_t size;
        const char* error;
    } cases[] = {
        {kLargestMessage + 1, "Noise message too large"},
        {kTagSize - 1, "Noise message too short"},
        {0, "Noise message too short"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        auto r = s.responder.decrypt(filled(c.size));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
        // The same input also goes through the overload that writes to a caller's buffer. The
        // buffer is as large as the input, so its size cannot be the reason for refusal.
        std::vector<std::uint8_t> out(c.size);
        auto in_place = s.responder.decrypt(filled(c.size), out);
        ASSERT_FALSE(in_place);
        EXPECT_EQ(in_place.error().message(), c.error);
    }
    auto genuine = s.initiator.encrypt(bytes("still fine"));
    ASSERT_TRUE(genuine);
    EXPECT_EQ(s.responder.decrypt(*genuine), bytes("still fine"));
}

TEST(NoiseTransport, DamagedMessagesFailAndLeaveTheChannelUsable) {
    auto s = xx_session();
    const auto plain = filled(100);
    auto sealed = s.initiator.encrypt(plain);
    ASSERT_TRUE(sealed);
    auto other = xx_session();  // a different session: different keys

    using Mutation = std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)>;
    // The sealed message is 116 bytes. Every variant is still at least 16 bytes long, so it passes
    // the length check and has to be refused by authentication. Mutations take their argument by
    // value, which keeps the genuine message intact for the end of the test.
    const struct {
        const char* name;
        Mutation mutate;
    } cases[] = {
        {"first byte changed", [](auto v) { v[0] ^= 0x80; return v; }},
        {"tag changed", [](auto v) { v.back() ^= 0x01; return v; }},
        {"truncated by one", [](auto v) { v.pop_back(); return v; }},
        {"only the tag", [](auto v) { return std::vector<std::uint8_t>(v.end() - 16, v.end()); }},
        {"one byte appended", [](auto v) { v.push_back(0); return v; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = s.responder.decrypt(c.mutate(*sealed));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "Noise decryption failed");
        // The counter must stay at 0 after each failure, or one forged message would put the
        // receiver out of step for good.
        EXPECT_EQ(s.responder.receive_cipher().nonce(), 0u);
    }
    // The other session's receiver is also at nonce 0, so the nonce cannot explain this failure.
    auto wrong_key = other.responder.decrypt(*sealed);
    ASSERT_FALSE(wrong_key);
    EXPECT_EQ(wrong_key.error().message(), "Noise decryption failed");

    EXPECT_EQ(s.responder.decrypt(*sealed), plain);
    EXPECT_EQ(s.responder.receive_cipher().nonce(), 1u);
}

// The nonce is not sent; each side counts for itself. The second message is sealed at nonce 1, so
// it fails while the receiver expects 0. The first then opens and moves the receiver to 1, its
// replay fails there, and the second, now in turn, opens.
TEST(NoiseTransport, ReplayAndReorderingFail) {
    auto s = xx_session();
    auto first = s.initiator.encrypt(bytes("one"));
    auto second = s.initiator.encrypt(bytes("two"));
    ASSERT_TRUE(first && second);

    auto early = s.responder.decrypt(*second);
    ASSERT_FALSE(early);
    EXPECT_EQ(s.responder.decrypt(*first), bytes("one"));
    auto replay = s.responder.decrypt(*first);
    ASSERT_FALSE(replay);
    EXPECT_EQ(replay.error().message(), "Noise decryption failed");
    EXPECT_EQ(s.responder.decrypt(*second), bytes("two"));
}

TEST(NoiseTransport, InPlaceEncryptionAndDecryption) {
    auto s = xx_session();
    const auto plain = filled(60000);
    std::vector<std::uint8_t> buffer = plain;
    buffer.resize(plain.size() + kTagSize);
    // Input and output start at the same address. The output span is 16 bytes longer to hold the
    // tag, so the returned length is 60016.
    auto n = s.initiator.encrypt(std::span(buffer).first(plain.size()), buffer);
    ASSERT_TRUE(n);
    ASSERT_EQ(*n, buffer.size());

    // A damaged message decrypted in place leaves zeros, not unauthenticated plaintext.
    std::vector<std::uint8_t> damaged = buffer;
    damaged[5] ^= 1;
    auto bad = s.responder.decrypt(damaged, damaged);
    ASSERT_FALSE(bad);
    EXPECT_TRUE(std::all_of(damaged.begin(), damaged.begin() + 60000, [](std::uint8_t b) { return b == 0; }));

    // Also shows that the failed attempt above did not advance the nonce, since this message was
    // sealed at 0.
    auto m = s.responder.decrypt(buffer, buffer);
    ASSERT_TRUE(m);
    // The result is the plaintext length, 60000. The buffer keeps its full size, so only that part
    // is compared.
    ASSERT_EQ(*m, plain.size());
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));

    // Ten bytes cannot hold the 60016 that this plaintext needs, and the call must report that
    // without writing past the end.
    std::vector<std::uint8_t> small(10);
    auto too_small = s.initiator.encrypt(plain, small);
    ASSERT_FALSE(too_small);
    EXPECT_EQ(too_small.error().message(), "Noise output buffer too small");
}

TEST(NoiseCipherState, NonceExhaustionIsRefused) {
    auto s = xx_session();
    // Both ends jump to 2^64-2, the last usable nonce. One message passes and leaves each counter
    // at 2^64-1.
    s.initiator.send_cipher().set_nonce(kReservedNonce - 1);
    s.responder.receive_cipher().set_nonce(kReservedNonce - 1);
    auto last = s.initiator.encrypt(bytes("last"));
    ASSERT_TRUE(last) << last.error().chain();
    EXPECT_EQ(s.responder.decrypt(*last), bytes("last"));

    auto spent = s.initiator.encrypt(bytes("more"));
    ASSERT_FALSE(spent);
    EXPECT_EQ(spent.error().message(), "Noise nonce exhausted");
    // The counter stays at the reserved value. Wrapping to 0 would reuse nonces under the same
    // key, which breaks ChaCha20-Poly1305.
    EXPECT_EQ(s.initiator.send_cipher().nonce(), kReservedNonce);
    // This message would fail authentication anyway, so the error text shows that exhaustion is
    // checked first.
    auto read_spent = s.responder.decrypt(*last);
    ASSERT_FALSE(read_spent);
    EXPECT_EQ(read_spent.error().message(), "Noise nonce exhausted");
}

TEST(NoiseCipherState, WithoutAKeyDataPassesThrough) {
    CipherState c;
    EXPECT_FALSE(c.has_key());
    const auto plain = bytes("clear");
    // Sized without room for a tag: with no key set, nothing is appended, the associated data has
    // no effect and the nonce does not move.
    std::vector<std::uint8_t> out(plain.size());
    auto n = c.encrypt_with_ad(bytes("ad"), plain, out);
    ASSERT_TRUE(n);
    EXPECT_EQ(out, plain);
    EXPECT_EQ(c.nonce(), 0u);
}

TEST(NoiseCipherState, RekeyMatchesTheDefinitionAndBothSidesMustFollow) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    CipherState sender;
    CipherState receiver;
    sender.initialize_key(key);
    receiver.initialize_key(key);
    ASSERT_TRUE(sender.rekey());

    // REKEY(k) = the first 32 bytes of ENCRYPT(k, 2^64-1, empty, 32 zero bytes).
    const std::array<std::uint8_t, 32> zeros{};
    auto expanded = crypto::chacha20_poly1305_seal(key, crypto::noise_nonce(kReservedNonce), {}, zeros);
    ASSERT_TRUE(expanded);
    // The seal returns 48 bytes; the 16-byte tag is dropped. The span points into expanded, which
    // must outlive it.
    const std::span<const std::uint8_t, 32> new_key(expanded->data(), 32);
    // The sender has sent nothing yet, so its first message after the rekey uses nonce 0.
    auto expected = crypto::chacha20_poly1305_seal(new_key, crypto::noise_nonce(0), {}, bytes("after"));
    ASSERT_TRUE(expected);

    std::vector<std::uint8_t> sealed(5 + kTagSize);
    ASSERT_TRUE(sender.encrypt_with_ad({}, bytes("after"), sealed));
    EXPECT_EQ(sealed, *expected);

    std::vector<std::uint8_t> out(5);
    // The receiver still holds the old key and must fail. Its nonce stays at 0, so the same
    // message opens once it has rekeyed too.
    EXPECT_FALSE(receiver.decrypt_with_ad({}, sealed, out));
    ASSERT_TRUE(receiver.rekey());
    ASSERT_TRUE(receiver.decrypt_with_ad({}, sealed, out));
    EXPECT_EQ(out, bytes("after"));
}

TEST(NoiseCipherState, CopiesAreIndependent) {
    auto s = xx_session();
    // The copy takes the key and its own counter, so opening a message with it must leave the
    // session's cipher at 0, ready to open the same message.
    CipherState copy = s.responder.receive_cipher();
    auto m = s.initiator.encrypt(bytes("x"));
    ASSERT_TRUE(m);
    std::vector<std::uint8_t> out(1);
    ASSERT_TRUE(copy.decrypt_with_ad({}, *m, out));
    EXPECT_EQ(copy.nonce(), 1u);
    EXPECT_EQ(s.responder.receive_cipher().nonce(), 0u);
    EXPECT_EQ(s.responder.decrypt(*m), bytes("x"));
}

}  // namespace
}  // namespace velmora::noise
