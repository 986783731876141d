// P-256 keys and ECDSA: which public key encodings are read, signing round
// trips, PKCS#8 export and import, and signature shapes that are never valid.
// (Wycheproof's verification cases are in wycheproof_test.cpp.)

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/core/hex.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "vector_file.hpp"

namespace velmora::crypto {
namespace {

using test::bytes_of;
using test::hex_bytes;

// The first key of the Wycheproof ECDSA P-256 file.
const std::vector<std::uint8_t> kSpki = hex_bytes(
    "3059301306072a8648ce3d020106082a8648ce3d030107034200042927b10512bae3eddcfe467828128bad2903269919f7086069c8c4df"
    "6c732838c7787964eaac00e5921fb1498a60f4606766b3d9685001558d1a974e7341513e");

// Lets unique_ptr release OpenSSL keys, so a test that returns early through an ASSERT still frees
// them.
struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Reads a public key with OpenSSL alone, as a check on what our own reader does. d2i_PUBKEY moves
// the pointer it is given, hence the local copy. The result is null when OpenSSL refuses the
// bytes.
Pkey openssl_read(const std::vector<std::uint8_t>& der) {
    const unsigned char* p = der.data();
    return Pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

std::vector<std::uint8_t> openssl_spki(EVP_PKEY* key) {
    unsigned char* out = nullptr;
    // Given a null pointer, i2d_PUBKEY allocates the buffer itself, so it is copied into the
    // vector and then released with OPENSSL_free. A failure comes back as an empty vector.
    const int len = i2d_PUBKEY(key, &out);
    if (len <= 0) return {};
    std::vector<std::uint8_t> der(out, out + len);
    OPENSSL_free(out);
    return der;
}

// kSpki re-encoded by OpenSSL with one EC encoding parameter changed.
std::vector<std::uint8_t> reencoded(const char* param, const char* value) {
    Pkey key = openssl_read(kSpki);
    if (!key || EVP_PKEY_set_utf8_string_param(key.get(), param, value) != 1) return {};
    return openssl_spki(key.get());
}

std::vector<std::uint8_t> generated_spki(const char* type, const char* curve) {
    // The key generator takes a variable argument list and reads a curve name for EC keys but not
    // for X25519, so the two kinds need separate calls.
    Pkey key(curve != nullptr ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, type));
    return key ? openssl_spki(key.get()) : std::vector<std::uint8_t>{};
}

using Bytes = std::vector<std::uint8_t>;

// Takes the bytes by value and returns the altered copy, so one good encoding can serve many table
// rows without being changed.
Bytes changed(Bytes v, const std::function<void(Bytes&)>& f) {
    f(v);
    return v;
}

TEST(CryptoEcdsaP256, ReadsTheUncompressedNamedCurveForm) {
    auto key = P256PublicKey::from_der(kSpki);
    ASSERT_TRUE(key) << key.error().chain();
    EXPECT_EQ(key->der(), kSpki);
}

// A deliberate choice: OpenSSL reads compressed points and explicit curve
// parameters by itself, and we still refuse them, so a key has one byte form.
TEST(CryptoEcdsaP256, RefusesEncodingsOpenSslWouldTake) {
    const auto compressed = reencoded(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                      OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
    const auto explicit_curve = reencoded(OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT);
    for (const auto& der : {compressed, explicit_curve}) {
        // The helpers return an empty vector on failure, and an empty key would be refused as
        // well. These checks make sure that a real and different encoding is being refused.
        ASSERT_FALSE(der.empty());
        ASSERT_NE(der, kSpki);
        SCOPED_TRACE(hex::encode(der));
        EXPECT_TRUE(openssl_read(der)) << "OpenSSL should accept this form by itself";
        auto key = P256PublicKey::from_der(der);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), "Invalid P-256 public key");
    }
}

// Issuer keys may come with a compressed point; the lenient reader expands it,
// so the key compares and pins like its uncompressed twin.
TEST(CryptoEcdsaP256, LenientReaderTakesCompressedPoints) {
    const auto compressed = reencoded(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                      OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
    ASSERT_EQ(compressed.size(), kP256CompressedPublicKeyDerSize);
    for (const auto& der : {compressed, kSpki}) {
        auto key = P256PublicKey::from_der_allow_compressed(der);
        ASSERT_TRUE(key) << key.error().chain();
        // Both inputs must end as the same uncompressed bytes, so der() does not reveal which form
        // was read.
        EXPECT_EQ(key->der(), kSpki);
    }

    // Both forms of fresh keys verify the same signatures, for either parity of y.
    bool seen[2] = {false, false};
    // Keys are random, so the loop goes on until both parities of y have turned up. Each key has
    // about an even chance of either, so 64 tries that all agree are next to impossible (about 1
    // in 2^63).
    for (int i = 0; i < 64 && !(seen[0] && seen[1]); ++i) {
        auto priv = P256PrivateKey::generate();
        ASSERT_TRUE(priv);
        Pkey ossl = openssl_read(priv->public_key()->der());
        ASSERT_TRUE(ossl);
        ASSERT_EQ(EVP_PKEY_set_utf8_string_param(ossl.get(), OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                                 OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED),
                  1);
        const auto der = openssl_spki(ossl.get());
        ASSERT_EQ(der.size(), kP256CompressedPublicKeyDerSize);
        // Byte 26 is the point's tag: 2 bytes of outer header, 21 of algorithm and 3 of BIT STRING
        // header come before it. A compressed point has tag 2 for even y and 3 for odd y, so
        // subtracting 2 gives index 0 or 1.
        seen[der[26] - 2] = true;
        auto key = P256PublicKey::from_der_allow_compressed(der);
        ASSERT_TRUE(key) << key.error().chain();
        EXPECT_EQ(key->der(), priv->public_key()->der());
        auto sig = priv->sign(bytes_of("grant"));
        ASSERT_TRUE(sig);
        // The signature comes from the original private key, so this shows that the expanded point
        // is the right one of the two that share x.
        EXPECT_TRUE(key->verify(bytes_of("grant"), *sig));
    }
    EXPECT_TRUE(seen[0] && seen[1]);
}

TEST(CryptoEcdsaP256, LenientReaderRefusesBadPoints) {
    const auto compressed = reencoded(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                      OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_COMPRESSED);
    ASSERT_EQ(compressed.size(), kP256CompressedPublicKeyDerSize);
    // Replaces the 32 bytes of x that follow the tag at byte 26 and leaves the header and tag
    // valid, so the refusal has to come from the value of x.
    const auto with_x = [&](const std::vector<std::uint8_t>& x) {
        return changed(compressed, [&](auto& v) { std::copy(x.begin(), x.end(), v.begin() + 27); });
    };
    // x = 1 has no point on P-256 (x^3 - 3x + b is not a square); x = p is not a field element.
    std::vector<std::uint8_t> one(32, 0);
    // Coordinates are stored highest byte first, so setting the last byte makes the number 1.
    one.back() = 1;
    const auto prime = hex_bytes("ffffffff00000001000000000000000000000000ffffffffffffffffffffffff");
    // SEQUENCE { algorithm, BIT STRING { 0x00 } }: the point at infinity.
    const auto infinity = hex_bytes("3019301306072a8648ce3d020106082a8648ce3d030107030200" "00");
    // The tag rows keep the length and change just byte 26, so tag and length disagree: 4 and 6
    // belong to a 65-byte point, 2 to one of 33 bytes.
    const struct {
        const char* name;
        std::vector<std::uint8_t> der;
    } cases[] = {
        {"x with no point", with_x(one)},
        {"x = p", with_x(prime)},
        {"point at infinity", infinity},
        {"uncompressed tag in the short form", changed(compressed, [](auto& v) { v[26] = 0x04; })},
        {"hybrid tag in the short form", changed(compressed, [](auto& v) { v[26] = 0x06; })},
        {"compressed tag in the long form", changed(kSpki, [](auto& v) { v[26] = 0x02; })},
        {"truncated", std::vector<std::uint8_t>(compressed.begin(), compressed.end() - 1)},
        {"trailing byte", changed(compressed, [](auto& v) { v.push_back(0); })},
        {"explicit curve", reencoded(OSSL_PKEY_PARAM_EC_ENCODING, OSSL_PKEY_EC_ENCODING_EXPLICIT)},
        {"P-384", generated_spki("EC", "P-384")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = P256PublicKey::from_der_allow_compressed(c.der);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), "Invalid P-256 public key");
    }
}

TEST(CryptoEcdsaP256, RefusesMalformedInputAndOtherKeys) {
    // Several rows keep the right length, so a size check alone would not refuse them. Flipping
    // the lowest bit of y leaves the curve, and 32 bytes of 0xff make x larger than the field
    // prime. The secp256k1 row is another 256-bit curve, so the curve's name matters and not just
    // its size.
    const struct {
        const char* name;
        std::vector<std::uint8_t> der;
    } cases[] = {
        {"empty", {}},
        {"truncated", std::vector<std::uint8_t>(kSpki.begin(), kSpki.end() - 1)},
        {"trailing byte", changed(kSpki, [](auto& v) { v.push_back(0); })},
        {"point off the curve", changed(kSpki, [](auto& v) { v.back() ^= 1; })},
        {"hybrid point prefix", changed(kSpki, [](auto& v) { v[26] = 0x06; })},
        {"x not below the field prime",
         changed(kSpki, [](auto& v) { std::fill(v.begin() + 27, v.begin() + 59, std::uint8_t{0xff}); })},
        {"P-384", generated_spki("EC", "P-384")},
        {"secp256k1", generated_spki("EC", "secp256k1")},
        {"X25519", generated_spki("X25519", nullptr)},
        {"text", std::vector<std::uint8_t>(kSpki.size(), 'A')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A key generator that failed would hand back an empty vector, which is refused too. This
        // keeps such a row from passing without testing its own kind of key.
        if (std::string(c.name) != "empty") {
            ASSERT_FALSE(c.der.empty());
        }
        auto key = P256PublicKey::from_der(c.der);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), "Invalid P-256 public key");
        // All refusals share one outer message, so the specific reason has to be carried as the
        // cause, for the empty input too.
        ASSERT_NE(key.error().cause(), nullptr);
    }
}

TEST(CryptoEcdsaP256, SignsAndVerifies) {
    auto priv = P256PrivateKey::generate();
    ASSERT_TRUE(priv) << priv.error().chain();
    auto pub = priv->public_key();
    ASSERT_TRUE(pub) << pub.error().chain();
    ASSERT_EQ(pub->der().size(), kP256PublicKeyDerSize);

    const auto message = bytes_of("grant: session 42");
    // The same message is signed twice with one key. Both results must verify although they
    // differ, so callers cannot compare signatures to tell whether two messages are equal.
    auto first = priv->sign(message);
    auto second = priv->sign(message);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(pub->verify(message, *first));
    EXPECT_TRUE(pub->verify(message, *second));
    EXPECT_NE(*first, *second) << "signatures are randomized";

    EXPECT_FALSE(pub->verify(bytes_of("grant: session 43"), *first));
    auto other = P256PrivateKey::generate()->public_key();
    ASSERT_TRUE(other);
    // A signature that is good under one key must fail under another, even for the same message.
    EXPECT_FALSE(other->verify(message, *first));
}

TEST(CryptoEcdsaP256, SignatureShapesThatAreNeverValid) {
    auto priv = P256PrivateKey::generate();
    ASSERT_TRUE(priv);
    auto pub = priv->public_key();
    ASSERT_TRUE(pub);
    const auto message = bytes_of("m");
    auto good = priv->sign(message);
    ASSERT_TRUE(good);
    // Copied into a vector so that the rows below can change its length as well as its bytes.
    const std::vector<std::uint8_t> sig(good->begin(), good->end());
    // The unchanged signature must verify first; otherwise the refusals below would say nothing
    // about the changes made.
    ASSERT_TRUE(pub->verify(message, sig));

    // This is n, the order of the P-256 group. Valid r and s lie from 1 to n - 1, so 0 and n are
    // the nearest values outside on either side.
    const auto order = hex_bytes("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
    // A signature is r and s side by side, 32 bytes each with no DER wrapping, so r starts at byte
    // 0 and s at byte 32.
    const auto with_r = [&](const std::vector<std::uint8_t>& r) {
        return changed(sig, [&](auto& v) { std::copy(r.begin(), r.end(), v.begin()); });
    };
    const auto with_s = [&](const std::vector<std::uint8_t>& s) {
        return changed(sig, [&](auto& v) { std::copy(s.begin(), s.end(), v.begin() + 32); });
    };
    // The 65-byte rows add just a zero, and are refused because the width is fixed. Byte 40 in the
    // last row lies inside s, giving a signature of the right size with a wrong value.
    const struct {
        const char* name;
        std::vector<std::uint8_t> sig;
    } cases[] = {
        {"empty", {}},
        {"63 bytes", std::vector<std::uint8_t>(sig.begin() + 1, sig.end())},
        {"65 bytes, leading zero", changed(sig, [](auto& v) { v.insert(v.begin(), 0); })},
        {"65 bytes, trailing zero", changed(sig, [](auto& v) { v.push_back(0); })},
        {"r zero", with_r(std::vector<std::uint8_t>(32, 0))},
        {"s zero", with_s(std::vector<std::uint8_t>(32, 0))},
        {"r = n", with_r(order)},
        {"s = n", with_s(order)},
        {"r all ones", with_r(std::vector<std::uint8_t>(32, 0xff))},
        {"flipped bit", changed(sig, [](auto& v) { v[40] ^= 0x10; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(pub->verify(message, c.sig));
    }
}

TEST(CryptoEcdsaP256, Pkcs8RoundTrip) {
    auto priv = P256PrivateKey::generate();
    ASSERT_TRUE(priv);
    auto der = priv->pkcs8_der();
    ASSERT_TRUE(der) << der.error().chain();
    auto again = P256PrivateKey::from_pkcs8_der(der->span());
    ASSERT_TRUE(again) << again.error().chain();
    // Equal public keys show that the export kept the same private value. The signature below then
    // checks it in use: the imported key signs and the original's public key verifies.
    EXPECT_EQ(again->public_key()->der(), priv->public_key()->der());

    auto sig = again->sign(bytes_of("m"));
    ASSERT_TRUE(sig);
    EXPECT_TRUE(priv->public_key()->verify(bytes_of("m"), *sig));
}

TEST(CryptoEcdsaP256, RefusesOtherPrivateKeys) {
    auto priv = P256PrivateKey::generate();
    ASSERT_TRUE(priv);
    auto der = priv->pkcs8_der();
    ASSERT_TRUE(der);
    // Copies the exported bytes into a plain vector, which the rows below can shorten or extend.
    const std::vector<std::uint8_t> good(der->span().begin(), der->span().end());

    // Encodes any OpenSSL private key as PKCS#8, giving an empty vector on failure. The temporary
    // buffer holds private key bytes, so it is wiped as it is freed; both free calls accept null,
    // which covers the failure path.
    const auto pkcs8_of = [](EVP_PKEY* key) {
        std::vector<std::uint8_t> out;
        PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
        unsigned char* p = nullptr;
        const int len = info != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(info, &p) : 0;
        if (len > 0) out.assign(p, p + len);
        OPENSSL_clear_free(p, static_cast<std::size_t>(len > 0 ? len : 0));
        PKCS8_PRIV_KEY_INFO_free(info);
        return out;
    };
    Pkey p384(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"));
    Pkey x25519(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"));
    ASSERT_TRUE(p384 && x25519);

    // The P-384 and X25519 rows are well-formed PKCS#8 holding the wrong kind of key, and the last
    // row is a valid P-256 key in the public format. Correct DER is therefore not enough to be
    // accepted.
    const struct {
        const char* name;
        std::vector<std::uint8_t> der;
    } cases[] = {
        {"empty", {}},
        {"truncated", std::vector<std::uint8_t>(good.begin(), good.end() - 1)},
        {"trailing byte", changed(good, [](auto& v) { v.push_back(0); })},
        {"P-384", pkcs8_of(p384.get())},
        {"X25519", pkcs8_of(x25519.get())},
        {"public key", kSpki},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto key = P256PrivateKey::from_pkcs8_der(c.der);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error().message(), "Invalid P-256 private key");
    }
}

}  // namespace
}  // namespace velmora::crypto
