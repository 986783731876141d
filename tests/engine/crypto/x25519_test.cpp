// X25519 key derivation and agreement beyond the Wycheproof cases: RFC 7748's
// worked example, generated keys, and refusal of all-zero results.

#include <gtest/gtest.h>

#include "engine/core/hex.hpp"
#include "engine/crypto/x25519.hpp"
#include "vector_file.hpp"

namespace velmora::crypto {
namespace {

using test::hex_bytes;

// Needs exactly 64 hex digits: the copy is as long as the decoded text, and the array holds 32
// bytes. The constants below call it while the program starts, before a test is running to catch
// an exception from bad hex.
std::array<std::uint8_t, 32> key32(const char* hex) {
    const auto v = hex_bytes(hex);
    std::array<std::uint8_t, 32> a{};
    std::copy(v.begin(), v.end(), a.begin());
    return a;
}

// RFC 7748 section 6.1 (public example keys).
const auto kAlicePrivate = key32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
const auto kAlicePublic = key32("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
const auto kBobPrivate = key32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
const auto kBobPublic = key32("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
// Kept as text because it is compared with the output of hex::encode, which makes the case of its
// letters matter.
const char* const kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(CryptoX25519, Rfc7748Example) {
    EXPECT_EQ(x25519_public_from_private(kAlicePrivate), kAlicePublic);
    auto bob = x25519_from_private(kBobPrivate);
    ASSERT_TRUE(bob);
    EXPECT_EQ(bob->public_key, kBobPublic);
    // The pair must hold the private key as it was given, not a form with bits already adjusted
    // for the curve arithmetic.
    EXPECT_EQ(hex::encode(bob->private_key.span()), hex::encode(kBobPrivate));

    // Each side combines its own private key with the other's public key. Matching kShared and
    // each other shows that both directions give the published secret.
    auto a = x25519_shared_secret(kAlicePrivate, kBobPublic);
    auto b = x25519_shared_secret(kBobPrivate, kAlicePublic);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(hex::encode(a->span()), kShared);
    EXPECT_EQ(*a, *b);
}

TEST(CryptoX25519, GeneratedKeysAgree) {
    auto a = x25519_generate();
    auto b = x25519_generate();
    ASSERT_TRUE(a && b);
    // Two equal public keys would mean that the generator had repeated itself.
    EXPECT_NE(a->public_key, b->public_key);
    // Deriving the public key again shows that the two halves of a generated pair belong together,
    // before agreement between pairs is tried.
    EXPECT_EQ(x25519_public_from_private(a->private_key.span()), a->public_key);
    auto ab = x25519_shared_secret(a->private_key.span(), b->public_key);
    auto ba = x25519_shared_secret(b->private_key.span(), a->public_key);
    ASSERT_TRUE(ab && ba);
    EXPECT_EQ(*ab, *ba);
}

TEST(CryptoX25519, RefusesLowOrderPeerKeys) {
    // Points of order 1, 2, 4 and 8 (and their non-canonical twins) give an
    // all-zero result for every private key.
    const char* const low_order[] = {
        "0000000000000000000000000000000000000000000000000000000000000000",
        "0100000000000000000000000000000000000000000000000000000000000000",
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
        "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const char* pub : low_order) {
        SCOPED_TRACE(pub);
        // One private key is enough, since these points give zero with whichever key they meet.
        auto shared = x25519_shared_secret(kAlicePrivate, key32(pub));
        ASSERT_FALSE(shared);
        EXPECT_EQ(shared.error().message(), "X25519 key agreement failed");
    }
}

}  // namespace
}  // namespace velmora::crypto
