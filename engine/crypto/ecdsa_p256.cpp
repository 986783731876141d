/*
 * Parses, checks and exports P-256 keys and signs and verifies with them through OpenSSL,
 * converting between the DER that OpenSSL works with and the fixed-size forms callers see. Both
 * public-key parsers match the input against a constant prefix and pass the point on to
 * from_point, which validates it and builds the key object. A private key comes from generation or
 * from PKCS#8, and its public half is exported and read back through from_der, so it meets the
 * same checks as a key received as bytes. Failures inside OpenSSL clear its error queue before
 * they are reported.
 */
#include "engine/crypto/openssl_support.hpp"
#include "engine/crypto/ecdsa_p256.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/encoder.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace velmora::crypto {
namespace {

// SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 }, BIT STRING (0 unused bits) 0x04 ...
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce,
                                        0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
                                        0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
// 27 prefix bytes, the last being the point's 0x04 tag, plus x and y of 32 bytes each make 91.
static_assert(sizeof(kSpkiPrefix) + 64 == kP256PublicKeyDerSize);

// The same with a compressed point: BIT STRING of 34 bytes, then 0x02 or 0x03 and x.
constexpr std::uint8_t kCompressedSpkiPrefix[] = {0x30, 0x39, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                  0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                  0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x22, 0x00};
// 26 prefix bytes plus a 33-byte point make 59. The tag is left out of this prefix because it can
// take two values.
static_assert(sizeof(kCompressedSpkiPrefix) + 33 == kP256CompressedPublicKeyDerSize);

// The order n of the P-256 group, big-endian.
constexpr std::uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                     0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                     0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// A DER ECDSA-Sig-Value for P-256 is at most 2 + 2 * (2 + 33) bytes.
constexpr std::size_t kMaxDerSignature = 72;

// Frees r and s as well, once ECDSA_SIG_set0 has handed them over.
struct EcdsaSigFree {
    void operator()(ECDSA_SIG* s) const noexcept { ECDSA_SIG_free(s); }
};
using EcdsaSigPtr = std::unique_ptr<ECDSA_SIG, EcdsaSigFree>;

// Does not wipe the number; it holds r and s here, which are public parts of a signature.
struct BnFree {
    void operator()(BIGNUM* b) const noexcept { BN_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// The type is tested first because only an EC key is expected to have a group name. OpenSSL
// reports the curve as "prime256v1" even when the key was made under the alias "P-256", so one
// comparison is enough.
bool is_p256(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "EC") != 1) return false;
    char name[64];
    std::size_t len = 0;
    if (EVP_PKEY_get_group_name(key, name, sizeof name, &len) != 1) return false;
    return std::string_view(name, len) == "prime256v1";
}

// Keeps the outer message constant and puts `why` in the cause, so callers can match on the former
// and log the latter.
std::unexpected<Error> invalid_public(const char* why) {
    detail::clear_errors();
    return fail("Invalid P-256 public key", Error(why));
}

std::unexpected<Error> invalid_private(const char* why) {
    detail::clear_errors();
    return fail("Invalid P-256 private key", Error(why));
}

}  // namespace

// With equal lengths, memcmp on big-endian bytes orders them as numbers. The order itself, ending
// in 0x51, compares equal and is refused; the same bytes ending in 0x50 pass. Both scans can stop
// early, which suits public values such as r and s. The size test must come first, since memcmp
// reads 32 bytes.
bool p256_scalar_in_range(std::span<const std::uint8_t> v) noexcept {
    if (v.size() != sizeof kOrder) return false;
    const bool zero = std::all_of(v.begin(), v.end(), [](std::uint8_t b) { return b == 0; });
    return !zero && std::memcmp(v.data(), kOrder, sizeof kOrder) < 0;
}

// Defined out of line because the header only forward-declares the key type.
void detail::PkeyRelease::operator()(evp_pkey_st* key) const noexcept { EVP_PKEY_free(key); }

// The DER form of a key is always that of its uncompressed point. Keys are
// built from the point itself rather than through d2i_PUBKEY, whose decoder
// framework costs twice a signature verification. The import refuses
// coordinates that are not field elements and points off the curve; P-256 has
// cofactor 1, so every other point has the group's order and the quick check
// (not the point at infinity) is the whole check.
Result<P256PublicKey> P256PublicKey::from_point(std::span<const std::uint8_t> point) {
    // Mutable arrays because the OSSL_PARAM constructors take char*; a length of 0 makes them
    // measure the string. The parameters only point at these arrays and at `point`, so all of them
    // must outlive the EVP_PKEY_fromdata call.
    char group[] = "prime256v1";
    char form[] = OSSL_PKEY_EC_POINT_CONVERSION_FORMAT_UNCOMPRESSED;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                          point.size()),
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT, form, 0),
        OSSL_PARAM_construct_end(),
    };
    detail::PkeyCtxPtr import(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* raw = nullptr;
    if (!import || EVP_PKEY_fromdata_init(import.get()) != 1 ||
        EVP_PKEY_fromdata(import.get(), &raw, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params)) != 1) {
        return invalid_public("The point is not on the P-256 curve");
    }
    // Takes ownership at once, so the early returns below free the key.
    detail::PkeyPtr key(raw);
    if (!is_p256(key.get())) return invalid_public("The key is not on the P-256 curve");
    detail::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check_quick(check.get()) != 1) {
        return invalid_public("The point is not a valid P-256 key");
    }
    // The prefix is copied without its final 0x04 because the export writes that tag itself: 26
    // bytes, then 65 from offset 26, fill all 91.
    std::vector<std::uint8_t> der(kP256PublicKeyDerSize);
    std::copy(std::begin(kSpkiPrefix), std::end(kSpkiPrefix) - 1, der.begin());
    std::size_t len = 0;
    // A compressed input comes back here with y filled in, as the import asked for the
    // uncompressed form. Length and tag are still checked, because equality and der() rely on this
    // one layout.
    if (EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, der.data() + sizeof kSpkiPrefix - 1, 65,
                                        &len) != 1 ||
        len != 65 || der[sizeof kSpkiPrefix - 1] != 0x04) {
        return invalid_public("The point could not be expanded");
    }
    // The shared_ptr gets its deleter explicitly, and runs it even if allocating its control block
    // throws, so the released pointer cannot leak.
    return P256PublicKey(detail::SharedPkey(key.release(), detail::PkeyRelease{}), std::move(der));
}

Result<P256PublicKey> P256PublicKey::from_der(std::span<const std::uint8_t> der) {
    // The fixed form is checked before OpenSSL sees the bytes, so its parsers
    // for other key types and explicit curve parameters are never reached.
    if (der.size() != kP256PublicKeyDerSize ||
        !std::equal(std::begin(kSpkiPrefix), std::end(kSpkiPrefix), der.begin())) {
        return invalid_public("The key is not an uncompressed P-256 SubjectPublicKeyInfo");
    }
    // Steps back one byte so the point includes its 0x04 tag: bytes 26 to 90.
    return from_point(der.subspan(sizeof kSpkiPrefix - 1));
}

Result<P256PublicKey> P256PublicKey::from_der_allow_compressed(std::span<const std::uint8_t> der) {
    if (der.size() == kP256PublicKeyDerSize) return from_der(der);
    // Index 26, the byte after the prefix. The size test below runs before der[tag_at] is read.
    const std::size_t tag_at = sizeof kCompressedSpkiPrefix;
    if (der.size() != kP256CompressedPublicKeyDerSize ||
        !std::equal(std::begin(kCompressedSpkiPrefix), std::end(kCompressedSpkiPrefix), der.begin()) ||
        (der[tag_at] != 0x02 && der[tag_at] != 0x03)) {
        return invalid_public("The key is not a P-256 SubjectPublicKeyInfo with an uncompressed or compressed point");
    }
    // Passes tag and x, 33 bytes; an x with no matching y on the curve fails in the import.
    return from_point(der.subspan(tag_at));
}

// OpenSSL verifies DER signatures, so the raw r and s are range-checked, rebuilt as an ECDSA_SIG
// and encoded before the message is hashed.
bool P256PublicKey::verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const {
    if (signature.size() != kP256SignatureSize) return false;
    const auto r_bytes = signature.first(32);
    const auto s_bytes = signature.subspan(32);
    if (!p256_scalar_in_range(r_bytes) || !p256_scalar_in_range(s_bytes)) return false;

    EcdsaSigPtr sig(ECDSA_SIG_new());
    BnPtr r(BN_bin2bn(r_bytes.data(), 32, nullptr));
    BnPtr s(BN_bin2bn(s_bytes.data(), 32, nullptr));
    // ECDSA_SIG_set0 takes r and s only when it succeeds. Releasing them earlier would leak on
    // failure, and not releasing them afterwards would free them twice.
    if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
        detail::clear_errors();
        return false;
    }
    r.release();  // owned by sig now
    s.release();

    unsigned char der[kMaxDerSignature];
    // i2d advances the pointer it is given, so `der` keeps the start of the buffer.
    unsigned char* out = der;
    // The first call only measures, so the length is checked against the buffer before the second
    // call writes.
    const int der_len = i2d_ECDSA_SIG(sig.get(), nullptr);
    if (der_len <= 0 || static_cast<std::size_t>(der_len) > sizeof der || i2d_ECDSA_SIG(sig.get(), &out) != der_len) {
        detail::clear_errors();
        return false;
    }

    detail::MdCtxPtr ctx(EVP_MD_CTX_new());
    const bool valid =
        ctx && EVP_DigestVerifyInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) == 1 &&
        EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_len), message.data(), message.size()) == 1;
    // Cleared whatever the outcome, since a plain mismatch can also leave records in the queue.
    detail::clear_errors();
    return valid;
}

Result<P256PrivateKey> P256PrivateKey::generate() {
    std::unique_ptr<evp_pkey_st, detail::PkeyRelease> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) {
        detail::clear_errors();
        return fail("P-256 key generation failed");
    }
    return P256PrivateKey(std::move(key));
}

Result<P256PrivateKey> P256PrivateKey::from_pkcs8_der(std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
    // d2i moves p past what it consumed, so p short of the end means trailing bytes, which are
    // refused. Freeing a null info does nothing.
    if (info == nullptr || p != der.data() + der.size()) {
        PKCS8_PRIV_KEY_INFO_free(info);
        return invalid_private("The key is not DER PKCS#8");
    }
    std::unique_ptr<evp_pkey_st, detail::PkeyRelease> key(EVP_PKCS82PKEY_ex(info, nullptr, nullptr));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (!key) return invalid_private("The key could not be decoded");
    if (!is_p256(key.get())) return invalid_private("The key is not on the P-256 curve");
    detail::PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    // PKCS#8 can carry a public point beside the scalar; this confirms that the two belong
    // together, as otherwise signatures would not verify under the exported public key.
    if (!check || EVP_PKEY_pairwise_check(check.get()) != 1) return invalid_private("The key pair is inconsistent");
    return P256PrivateKey(std::move(key));
}

Result<SecretBytes> P256PrivateKey::pkcs8_der() const {
    OSSL_ENCODER_CTX* ctx =
        OSSL_ENCODER_CTX_new_for_pkey(key_.get(), EVP_PKEY_KEYPAIR, "DER", "PrivateKeyInfo", nullptr);
    // Starting from null makes the encoder allocate the buffer, which this function must then
    // release.
    unsigned char* data = nullptr;
    std::size_t len = 0;
    const bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
    OSSL_ENCODER_CTX_free(ctx);
    if (!ok) {
        detail::clear_errors();
        return fail("P-256 private key export failed");
    }
    SecretBytes out(std::span<const std::uint8_t>(data, len));
    // The buffer holds the private scalar, so it is wiped as well as freed.
    OPENSSL_clear_free(data, len);
    return out;
}

Result<P256PublicKey> P256PrivateKey::public_key() const {
    unsigned char* der = nullptr;
    const int len = i2d_PUBKEY(key_.get(), &der);
    if (len <= 0) {
        detail::clear_errors();
        return fail("P-256 public key export failed");
    }
    auto key = P256PublicKey::from_der(std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)));
    // Freed before the result is examined, so both outcomes release it.
    OPENSSL_free(der);
    if (!key) return fail("P-256 public key export failed", std::move(key.error()));
    return key;
}

Result<P256Signature> P256PrivateKey::sign(std::span<const std::uint8_t> message) const {
    detail::MdCtxPtr ctx(EVP_MD_CTX_new());
    unsigned char der[kMaxDerSignature];
    // Capacity going in, actual signature length coming out; DER length varies from one signature
    // to the next.
    std::size_t der_len = sizeof der;
    if (!ctx || EVP_DigestSignInit_ex(ctx.get(), nullptr, "SHA256", nullptr, nullptr, key_.get(), nullptr) != 1 ||
        EVP_DigestSign(ctx.get(), der, &der_len, message.data(), message.size()) != 1) {
        detail::clear_errors();
        return fail("ECDSA signing failed");
    }
    const unsigned char* p = der;
    EcdsaSigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der_len)));
    if (!sig) {
        detail::clear_errors();
        return fail("ECDSA signing failed");
    }
    // Borrowed from sig, so they are valid only while it lives.
    const BIGNUM* r = nullptr;
    const BIGNUM* s = nullptr;
    ECDSA_SIG_get0(sig.get(), &r, &s);
    P256Signature out{};
    // Pads on the left to exactly 32 bytes: an r of 31 significant bytes gets one leading zero.
    // Without padding, s would be misplaced and verify would read other numbers.
    if (BN_bn2binpad(r, out.data(), 32) != 32 || BN_bn2binpad(s, out.data() + 32, 32) != 32) {
        detail::clear_errors();
        return fail("ECDSA signing failed");
    }
    return out;
}

}  // namespace velmora::crypto
