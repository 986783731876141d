// ChaCha20-Poly1305 buffer rules (in place, overlap, sizes), what a failed
// open leaves behind, and the Noise nonce layout. (Wycheproof's cases are in
// wycheproof_test.cpp.)

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "engine/core/hex.hpp"
#include "engine/crypto/chacha20_poly1305.hpp"
#include "vector_file.hpp"

namespace velmora::crypto {
namespace {

using test::bytes_of;

// Seals and opens messages under fixed keys, nonces and patterned plaintext, so every run sees the
// same bytes. The one-shot seal gives the reference that the reusable ChaCha20Poly1305 context is
// compared with, and later the sealed message that the failure cases damage. Keys are runs of
// consecutive bytes from a seed: seed 1 gives 1 to 32 and seed 2 gives 2 to 33, enough to make a
// wrong key.
std::array<std::uint8_t, 32> test_key(std::uint8_t seed) {
    std::array<std::uint8_t, 32> k{};
    std::iota(k.begin(), k.end(), seed);
    return k;
}

// Bytes go up by 7 and wrap at 256: 1, 8, 15 and so on, with index 37 giving 260, stored as 4.
// Neighbouring bytes differ, so shifted output would show.
std::vector<std::uint8_t> pattern(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return v;
}

TEST(CryptoChaChaPoly, NoiseNonceLayout) {
    EXPECT_EQ(hex::encode(noise_nonce(0)), "000000000000000000000000");
    EXPECT_EQ(hex::encode(noise_nonce(1)), "000000000100000000000000");
    // The nonce is four zero bytes followed by the 64-bit counter, lowest byte first, so
    // 0x0102030405060708 ends up as 08 07 down to 01.
    EXPECT_EQ(hex::encode(noise_nonce(0x0102030405060708ULL)), "000000000807060504030201");
    EXPECT_EQ(hex::encode(noise_nonce(~0ULL)), "00000000ffffffffffffffff");
}

TEST(CryptoChaChaPoly, InPlaceAndSeparateBuffersAgree) {
    const auto key = test_key(1);
    const auto nonce = noise_nonce(5);
    const auto ad = bytes_of("header");
    // The sizes cover the empty message, both sides of ChaCha20's 64-byte block, and a message of
    // many blocks.
    for (std::size_t size : {0u, 1u, 63u, 64u, 65u, 1000u}) {
        SCOPED_TRACE(size);
        const auto plain = pattern(size);
        auto reference = chacha20_poly1305_seal(key, nonce, ad, plain);
        ASSERT_TRUE(reference);
        ASSERT_EQ(reference->size(), size + kChaChaPolyTagSize);

        auto aead = ChaCha20Poly1305::create(key);
        ASSERT_TRUE(aead);
        std::vector<std::uint8_t> buffer = plain;
        // Room for the tag has to be made before the spans are taken, since growing the vector may
        // move its storage. Input and output then start at the same byte, which is the overlap
        // that is allowed.
        buffer.resize(size + kChaChaPolyTagSize);
        ASSERT_TRUE(aead->seal(nonce, ad, std::span(buffer).first(size), buffer));
        EXPECT_EQ(buffer, *reference);
        ASSERT_TRUE(aead->open(nonce, ad, buffer, buffer));
        // The buffer is still longer than the plaintext by the tag size, so just the front part is
        // compared.
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), buffer.begin()));
    }
}

TEST(CryptoChaChaPoly, RefusesPartialOverlapAndShortOutput) {
    const auto key = test_key(1);
    auto aead = ChaCha20Poly1305::create(key);
    ASSERT_TRUE(aead);
    std::vector<std::uint8_t> buffer(200);
    const auto nonce = noise_nonce(0);

    // Input is bytes 8 to 107 and output bytes 0 to 115. The output has exactly the 100 + 16 bytes
    // needed, which leaves the shifted overlap as the one reason to refuse.
    auto shifted = aead->seal(nonce, {}, std::span(buffer).subspan(8, 100), std::span(buffer).subspan(0, 116));
    ASSERT_FALSE(shifted);
    EXPECT_EQ(shifted.error().message(), "ChaCha20-Poly1305 buffers overlap");

    auto small = aead->seal(nonce, {}, std::span(buffer).first(100), std::span(buffer).subspan(100, 115));
    ASSERT_FALSE(small);
    EXPECT_EQ(small.error().message(), "ChaCha20-Poly1305 output buffer too small");

    // Fifteen bytes cannot even hold the 16-byte tag, so this is refused by length and not as a
    // failed decryption.
    auto short_input = aead->open(nonce, {}, std::span(buffer).first(15), std::span(buffer).subspan(100));
    ASSERT_FALSE(short_input);
    EXPECT_EQ(short_input.error().message(), "ChaCha20-Poly1305 ciphertext too short");
}

TEST(CryptoChaChaPoly, FailedOpenWipesOutputAndKeepsInput) {
    const auto key = test_key(1);
    const auto nonce = noise_nonce(3);
    const auto plain = pattern(100);
    auto sealed = chacha20_poly1305_seal(key, nonce, bytes_of("ad"), plain);
    ASSERT_TRUE(sealed);

    // The sealed message has 100 bytes of ciphertext and then 16 of tag, so byte 10 falls in the
    // ciphertext and byte 110 in the tag.
    const struct {
        const char* name;
        std::array<std::uint8_t, 32> key;
        ChaChaPolyNonce nonce;
        const char* ad;
        std::size_t flip;  // byte of the sealed message to change, or npos
    } cases[] = {
        {"wrong key", test_key(2), nonce, "ad", std::string::npos},
        {"wrong nonce", key, noise_nonce(4), "ad", std::string::npos},
        {"wrong associated data", key, nonce, "aD", std::string::npos},
        {"changed ciphertext", key, nonce, "ad", 10},
        {"changed tag", key, nonce, "ad", 110},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto input = *sealed;
        if (c.flip != std::string::npos) input[c.flip] ^= 0x01;
        const auto before = input;
        auto aead = ChaCha20Poly1305::create(c.key);
        ASSERT_TRUE(aead);
        // Filled with a value other than zero, so that the zeros expected below prove the failed
        // open cleared the buffer.
        std::vector<std::uint8_t> out(100, 0xaa);
        auto s = aead->open(c.nonce, bytes_of(c.ad), input, out);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), "ChaCha20-Poly1305 decryption failed");
        EXPECT_EQ(out, std::vector<std::uint8_t>(100, 0)) << "no unauthenticated plaintext may remain";
        EXPECT_EQ(input, before);

        // The context stays usable after a failure.
        auto reopened = ChaCha20Poly1305::create(key);
        ASSERT_TRUE(reopened);
        EXPECT_TRUE(reopened->open(nonce, bytes_of("ad"), *sealed, out));
        // The wrong-key row holds a context made with another key, which can never open this
        // message, so reuse is tried just where the key matches.
        if (c.key == key) {
            EXPECT_TRUE(aead->open(nonce, bytes_of("ad"), *sealed, out));
        }
        EXPECT_EQ(out, plain);
    }
}

}  // namespace
}  // namespace velmora::crypto
