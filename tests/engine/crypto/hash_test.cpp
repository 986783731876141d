// Known answers for SHA-256, BLAKE2s-256, HMAC-BLAKE2s and the Noise HKDF.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/core/hex.hpp"
#include "engine/crypto/blake2s.hpp"
#include "engine/crypto/sha256.hpp"
#include "vector_file.hpp"

namespace velmora::crypto {
namespace {

using test::bytes_of;

std::vector<std::uint8_t> counting(std::uint8_t from, std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(from + i);
    return v;
}

struct DigestCase {
    std::string input;
    const char* sha256;
};

// FIPS 180-2 appendix examples and the empty message.
const DigestCase kSha256Cases[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(CryptoSha256, KnownAnswersOneShotAndIncremental) {
    for (const auto& c : kSha256Cases) {
        SCOPED_TRACE(c.input.substr(0, 60));
        EXPECT_EQ(hex::encode(sha256(c.input)), c.sha256);

        // Odd-sized chunks cross the 64-byte block boundaries at varied offsets.
        Sha256 h;
        for (std::size_t at = 0; at < c.input.size();) {
            const std::size_t n = std::min<std::size_t>(1 + at % 97, c.input.size() - at);
            h.update(std::string_view(c.input).substr(at, n));
            at += n;
        }
        EXPECT_EQ(hex::encode(h.finish()), c.sha256);
    }
}

TEST(CryptoSha256, FinishStartsANewMessage) {
    Sha256 h;
    h.update("ignored");
    (void)h.finish();
    h.update("abc");
    EXPECT_EQ(hex::encode(h.finish()), kSha256Cases[1].sha256);
}

TEST(CryptoBlake2s, KnownAnswers) {
    // RFC 7693 appendix B gives BLAKE2s-256("abc").
    EXPECT_EQ(hex::encode(blake2s("abc")), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    EXPECT_EQ(hex::encode(blake2s("")), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");

    Blake2s h;
    h.update(bytes_of("a")).update(bytes_of("")).update(bytes_of("bc"));
    EXPECT_EQ(hex::encode(h.finish()), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

// No published HMAC-BLAKE2s vectors exist; these were computed with CPython's
// hmac module over its built-in BLAKE2s (not OpenSSL). The key sizes cover the
// three RFC 2104 branches: shorter than, equal to and longer than the block.
TEST(CryptoHmacBlake2s, KnownAnswersAcrossKeySizes) {
    const std::string fox = "The quick brown fox jumps over the lazy dog";
    const struct {
        std::vector<std::uint8_t> key;
        std::string data;
        const char* tag;
    } cases[] = {
        {counting(0, 32), "abc", "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f"},
        {counting(0, 64), fox, "6f63987034d431c748d559dc973b62adbd732bf4e23c55298188267797da210c"},
        {counting(0, 65), fox, "966a91f7f2e1fc97cbb0d3a3d4b5162b3c2927d8a3cbff08224362e45c969cab"},
        {{}, "", "eaf4bb25938f4d20e72656bbbc7a9bf63c0c18537333c35bdb67db1402661acd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key.size());
        EXPECT_EQ(hex::encode(hmac_blake2s(c.key, bytes_of(c.data)).span()), c.tag);

        HmacBlake2s mac(c.key);
        for (char ch : c.data) mac.update(bytes_of(std::string_view(&ch, 1)));
        EXPECT_EQ(hex::encode(mac.finish().span()), c.tag);
    }
}

// Same source as above, following Noise's HKDF definition step by step.
TEST(CryptoNoiseHkdf, KnownAnswers) {
    const auto ck = counting(0x40, 32);
    const std::span<const std::uint8_t, 32> chaining_key(ck.data(), 32);

    const auto ikm = counting(0x80, 32);
    const auto three = noise_hkdf3(chaining_key, ikm);
    EXPECT_EQ(hex::encode(three[0].span()), "c1d38aac9c58d06e6ef12403a56f106f559737a95a6ad0d07afbd2154b5daabe");
    EXPECT_EQ(hex::encode(three[1].span()), "cf6ed3e1efd252e50141d181905f077ba1d55371e8bd063360e963f7b519843b");
    EXPECT_EQ(hex::encode(three[2].span()), "133bd1e2d11f61f69c3906cf5078d26fb5a6d8f0be87e646d8c827ebbbef8f04");

    const auto two_of_same = noise_hkdf2(chaining_key, ikm);
    EXPECT_EQ(two_of_same[0], three[0]);
    EXPECT_EQ(two_of_same[1], three[1]);

    // Split() uses an empty input key material.
    const auto two = noise_hkdf2(chaining_key, {});
    EXPECT_EQ(hex::encode(two[0].span()), "78eea5e4bfedc2e792dc08620303ca6266f1fd18fab37c848ab8e97d65665f68");
    EXPECT_EQ(hex::encode(two[1].span()), "b458121cc4faa0a6c9552680d783a1f7ccea37e483bf5a88b990f5ebe26057cc");
}

}  // namespace
}  // namespace velmora::crypto
