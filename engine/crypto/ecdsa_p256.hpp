#pragma once
// ECDSA on P-256 with SHA-256, signatures as 64 bytes r‖s (IEEE P1363).
//
// Public keys are read as DER SubjectPublicKeyInfo with the named curve
// prime256v1. `from_der` takes only the uncompressed point (91 bytes), so a
// pinned key has exactly one byte form. `from_der_allow_compressed` also takes
// the compressed point (59 bytes), the form an issuer key may be published in;
// it keeps `der()` in the uncompressed form. Hybrid points and explicit curve
// parameters are always refused, so no curve-parameter parsing is reachable
// from untrusted input. Everything we write uses the uncompressed form.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace velmora::crypto {

inline constexpr std::size_t kP256SignatureSize = 64;
inline constexpr std::size_t kP256PublicKeyDerSize = 91;
inline constexpr std::size_t kP256CompressedPublicKeyDerSize = 59;
using P256Signature = std::array<std::uint8_t, kP256SignatureSize>;

// True when the 32 big-endian bytes are a scalar in [1, n-1], n the group's
// order: the range r and s of a signature must lie in.
bool p256_scalar_in_range(std::span<const std::uint8_t> scalar) noexcept;

namespace detail {
struct PkeyRelease {
    void operator()(evp_pkey_st* key) const noexcept;
};
using SharedPkey = std::shared_ptr<evp_pkey_st>;
}  // namespace detail

class P256PublicKey {
public:
    // Fails with "Invalid P-256 public key" (cause: what is wrong).
    static Result<P256PublicKey> from_der(std::span<const std::uint8_t> der);
    // The same, also taking a compressed point (first byte 2 or 3); the key's
    // der() is then the uncompressed form of the same point.
    static Result<P256PublicKey> from_der_allow_compressed(std::span<const std::uint8_t> der);

    // The 91-byte DER SubjectPublicKeyInfo (uncompressed point).
    const std::vector<std::uint8_t>& der() const noexcept { return der_; }

    // True only for a valid signature of `message`. Any length other than 64,
    // r or s zero or not below the group order, or any internal failure is
    // simply not valid.
    bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

    friend bool operator==(const P256PublicKey& a, const P256PublicKey& b) { return a.der_ == b.der_; }

private:
    // A key from its SEC1 point, uncompressed or compressed.
    static Result<P256PublicKey> from_point(std::span<const std::uint8_t> point);
    P256PublicKey(detail::SharedPkey key, std::vector<std::uint8_t> der) : key_(std::move(key)), der_(std::move(der)) {}
    detail::SharedPkey key_;  // immutable once made, so copies may share it
    std::vector<std::uint8_t> der_;
};

// For the development server and test fixtures. Move-only; OpenSSL wipes the
// scalar when the key is released.
class P256PrivateKey {
public:
    static Result<P256PrivateKey> generate();
    // PKCS#8 PrivateKeyInfo DER holding a P-256 key; fails with "Invalid P-256 private key".
    static Result<P256PrivateKey> from_pkcs8_der(std::span<const std::uint8_t> der);

    Result<SecretBytes> pkcs8_der() const;
    Result<P256PublicKey> public_key() const;
    // Randomized ECDSA (output differs per call).
    Result<P256Signature> sign(std::span<const std::uint8_t> message) const;

private:
    explicit P256PrivateKey(std::unique_ptr<evp_pkey_st, detail::PkeyRelease> key) : key_(std::move(key)) {}
    std::unique_ptr<evp_pkey_st, detail::PkeyRelease> key_;
};

}  // namespace velmora::crypto
