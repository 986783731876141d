// Every case of the Wycheproof files for ECDSA P-256 (P1363), ChaCha20-Poly1305
// and X25519, each checked against its expected result.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>

#include "engine/core/hex.hpp"
#include "engine/crypto/chacha20_poly1305.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "engine/crypto/x25519.hpp"
#include "vector_file.hpp"

namespace velmora::crypto {
namespace {

using test::has_flag;
using test::hex_field;

// Passed to SCOPED_TRACE by the tests, so a failure deep inside the nested loops names the case it
// came from.
std::string case_label(const boost::json::object& t) {
    return "tcId " + std::to_string(t.at("tcId").as_int64()) + " (" + std::string(t.at("comment").as_string()) + ")";
}

TEST(Wycheproof, EcdsaP256Sha256P1363) {
    // The object is held by value, not as a reference into the temporary that the loader returns.
    // The references group and t, and the views taken from them, stay valid while it lives.
    const auto file = test::load_vector_file("wycheproof/ecdsa_secp256r1_sha256_p1363_test.json").as_object();
    std::int64_t seen = 0;
    for (const auto& group_value : file.at("testGroups").as_array()) {
        const auto& group = group_value.as_object();
        // ASSERT leaves the whole test function, not just this group, so a file of another kind
        // stops here before its cases can give misleading results.
        ASSERT_EQ(group.at("sha").as_string(), "SHA-256");
        ASSERT_EQ(group.at("publicKey").as_object().at("curve").as_string(), "secp256r1");
        // The key is parsed once per group and serves each signature below it. Encoding it again
        // must give the same DER bytes, which shows that parsing lost nothing.
        const auto der = hex_field(group, "publicKeyDer");
        auto key = P256PublicKey::from_der(der);
        ASSERT_TRUE(key) << hex::encode(der) << ": " << key.error().chain();
        EXPECT_EQ(key->der(), der);

        for (const auto& test_value : group.at("tests").as_array()) {
            const auto& t = test_value.as_object();
            SCOPED_TRACE(case_label(t));
            ++seen;
            const auto message = hex_field(t, "msg");
            const auto signature = hex_field(t, "sig");
            const std::string_view result = t.at("result").as_string();
            // The file has no "acceptable" cases; a signature is valid or not.
            ASSERT_TRUE(result == "valid" || result == "invalid") << result;
            // The message goes in as it stands, not as a digest. Comparing the two booleans covers
            // both directions: a refused valid signature fails the test just as an accepted
            // invalid one does.
            EXPECT_EQ(key->verify(message, signature), result == "valid");
        }
    }
    // Compares the cases visited with the total the file states, so a loop that silently passed
    // over some would fail.
    EXPECT_EQ(seen, file.at("numberOfTests").as_int64());
}

TEST(Wycheproof, ChaCha20Poly1305) {
    const auto file = test::load_vector_file("wycheproof/chacha20_poly1305_test.json").as_object();
    std::int64_t seen = 0;
    for (const auto& group_value : file.at("testGroups").as_array()) {
        const auto& group = group_value.as_object();
        ASSERT_EQ(group.at("keySize").as_int64(), 256);
        ASSERT_EQ(group.at("tagSize").as_int64(), 128);
        for (const auto& test_value : group.at("tests").as_array()) {
            const auto& t = test_value.as_object();
            SCOPED_TRACE(case_label(t));
            // Counted before the nonce check, because cases that leave through continue still
            // belong to the file's total.
            ++seen;
            const std::string_view result = t.at("result").as_string();
            const auto iv = hex_field(t, "iv");
            if (iv.size() != kChaChaPolyNonceSize) {
                // The interface takes a 12-byte nonce by type, so these nonces
                // cannot reach the cipher at all; they must be the invalid ones.
                EXPECT_EQ(result, "invalid");
                EXPECT_TRUE(has_flag(t, "InvalidNonceSize"));
                continue;
            }
            ASSERT_TRUE(result == "valid" || result == "invalid") << result;
            const auto key_bytes = hex_field(t, "key");
            ASSERT_EQ(key_bytes.size(), kChaChaPolyKeySize);
            // A span of fixed extent does not check the length of what it is given; the size
            // assertion just above is what makes this construction valid.
            const std::span<const std::uint8_t, kChaChaPolyKeySize> key(key_bytes.data(), kChaChaPolyKeySize);
            ChaChaPolyNonce nonce;
            // Fits exactly, since an iv of another size has already left the loop body.
            std::copy(iv.begin(), iv.end(), nonce.begin());
            const auto aad = hex_field(t, "aad");
            const auto msg = hex_field(t, "msg");
            auto sealed = hex_field(t, "ct");
            const auto tag = hex_field(t, "tag");
            // The file keeps ciphertext and tag apart, while open takes and seal returns them as
            // one run of bytes with the tag last.
            sealed.insert(sealed.end(), tag.begin(), tag.end());

            auto opened = chacha20_poly1305_open(key, nonce, aad, sealed);
            // An invalid case ends here: there is no plaintext to compare, and sealing its message
            // is not tried.
            if (result == "invalid") {
                ASSERT_FALSE(opened);
                EXPECT_EQ(opened.error().message(), "ChaCha20-Poly1305 decryption failed");
                continue;
            }
            ASSERT_TRUE(opened) << opened.error().chain();
            EXPECT_EQ(hex::encode(*opened), hex::encode(msg));
            // For a given key, nonce, associated data and message the result is fixed, so sealing
            // must reproduce the file's ciphertext and tag byte for byte.
            auto produced = chacha20_poly1305_seal(key, nonce, aad, msg);
            ASSERT_TRUE(produced) << produced.error().chain();
            EXPECT_EQ(hex::encode(*produced), hex::encode(sealed));

            // One reused context, in place, sealing then opening: the path the
            // Noise cipher takes.
            auto aead = ChaCha20Poly1305::create(key);
            ASSERT_TRUE(aead);
            std::vector<std::uint8_t> buffer = msg;
            // Room for the tag must exist before sealing, as seal writes its output over its own
            // input. With the 16-byte tag, a 114-byte message needs a buffer of 130 bytes.
            buffer.resize(msg.size() + kChaChaPolyTagSize);
            ASSERT_TRUE(aead->seal(nonce, aad, std::span(buffer).first(msg.size()), buffer));
            EXPECT_EQ(buffer, sealed);
            // Opening in place puts the plaintext at the front of the buffer. The comparison
            // therefore covers msg.size() bytes and says nothing about the tag-sized tail.
            ASSERT_TRUE(aead->open(nonce, aad, buffer, buffer));
            EXPECT_TRUE(std::equal(msg.begin(), msg.end(), buffer.begin()));
        }
    }
    EXPECT_EQ(seen, file.at("numberOfTests").as_int64());
}

TEST(Wycheproof, X25519) {
    const auto file = test::load_vector_file("wycheproof/x25519_test.json").as_object();
    std::int64_t seen = 0;
    for (const auto& group_value : file.at("testGroups").as_array()) {
        const auto& group = group_value.as_object();
        ASSERT_EQ(group.at("curve").as_string(), "curve25519");
        for (const auto& test_value : group.at("tests").as_array()) {
            const auto& t = test_value.as_object();
            SCOPED_TRACE(case_label(t));
            ++seen;
            const auto priv = hex_field(t, "private");
            const auto pub = hex_field(t, "public");
            const auto expected = hex_field(t, "shared");
            ASSERT_EQ(priv.size(), kX25519KeySize);
            ASSERT_EQ(pub.size(), kX25519KeySize);
            // The two size assertions above guard these fixed 32-byte views, as the vectors carry
            // their length only at run time.
            auto shared = x25519_shared_secret(std::span<const std::uint8_t, 32>(priv.data(), 32),
                                               std::span<const std::uint8_t, 32>(pub.data(), 32));
            const std::string_view result = t.at("result").as_string();
            const bool zero = std::all_of(expected.begin(), expected.end(), [](std::uint8_t b) { return b == 0; });
            // Checks the file against itself in both directions: the flag must be there exactly
            // when the expected secret is all zero. The choice of outcome below relies on that
            // flag.
            EXPECT_EQ(zero, has_flag(t, "ZeroSharedSecret"));

            // Stays false for invalid cases and for acceptable ones with a zero secret, so both
            // end in the refusal branch.
            bool must_succeed = false;
            if (result == "valid") {
                must_succeed = true;
            } else if (result == "acceptable") {
                // We refuse exactly the all-zero results (a low-order peer key
                // would make the "shared" secret public). Every other acceptable
                // case (twist points, non-canonical encodings, special values)
                // is defined by RFC 7748 and must give its exact result.
                must_succeed = !has_flag(t, "ZeroSharedSecret");
            } else {
                ASSERT_EQ(result, "invalid");
            }
            if (must_succeed) {
                ASSERT_TRUE(shared) << shared.error().chain();
                // Public test vectors, so printing them on failure is fine.
                EXPECT_EQ(hex::encode(shared->span()), hex::encode(expected));
            } else {
                // A refusal must carry this one message whatever its cause.
                ASSERT_FALSE(shared);
                EXPECT_EQ(shared.error().message(), "X25519 key agreement failed");
            }
        }
    }
    EXPECT_EQ(seen, file.at("numberOfTests").as_int64());
}

}  // namespace
}  // namespace velmora::crypto
