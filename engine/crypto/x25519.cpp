/*
 * Derives X25519 public keys, makes key pairs and computes shared secrets from raw 32-byte keys
 * through OpenSSL. Generation fills a private key with random bytes and then follows the same path
 * as a supplied key, so the public half is derived in one place. Private keys and shared secrets
 * are held in SecretArray, which wipes them on every return path.
 */
#include "engine/crypto/openssl_support.hpp"
#include "engine/crypto/x25519.hpp"

#include "engine/core/random.hpp"

namespace velmora::crypto {
namespace {

// Null when OpenSSL fails; callers test for that and report it in their own words.
detail::PkeyPtr private_pkey(std::span<const std::uint8_t, kX25519KeySize> private_key) {
    return detail::PkeyPtr(
        EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, private_key.data(), private_key.size()));
}

// Constant time: the value is a secret.
bool all_zero(std::span<const std::uint8_t, kX25519KeySize> bytes) noexcept {
    // ORs all 32 bytes with no early exit, so the time does not show where the first nonzero byte
    // lies.
    std::uint8_t acc = 0;
    for (std::uint8_t b : bytes) acc = static_cast<std::uint8_t>(acc | b);
    return acc == 0;
}

}  // namespace

Result<X25519PublicKey> x25519_public_from_private(std::span<const std::uint8_t, kX25519KeySize> private_key) {
    detail::PkeyPtr pkey = private_pkey(private_key);
    X25519PublicKey pub{};
    // Buffer size going in, bytes written coming out, hence the second comparison with pub.size().
    std::size_t len = pub.size();
    if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
        detail::clear_errors();
        return fail("X25519 public key derivation failed");
    }
    return pub;
}

Result<X25519KeyPair> x25519_from_private(std::span<const std::uint8_t, kX25519KeySize> private_key) {
    auto pub = x25519_public_from_private(private_key);
    if (!pub) return fail(std::move(pub.error()));
    return X25519KeyPair{X25519PrivateKey(private_key), *pub};
}

Result<X25519KeyPair> x25519_generate() {
    X25519PrivateKey private_key;
    // No key is derived unless the random source succeeded; otherwise the zeroed array would
    // become the private key.
    if (auto s = random_bytes(private_key.span()); !s) {
        return fail("X25519 key generation failed", std::move(s.error()));
    }
    return x25519_from_private(private_key.span());
}

Result<X25519SharedSecret> x25519_shared_secret(std::span<const std::uint8_t, kX25519KeySize> private_key,
                                                std::span<const std::uint8_t, kX25519KeySize> peer_public_key) {
    detail::PkeyPtr own = private_pkey(private_key);
    detail::PkeyPtr peer(
        EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, peer_public_key.data(), peer_public_key.size()));
    if (!own || !peer) {
        detail::clear_errors();
        return fail("X25519 key agreement failed");
    }
    detail::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
    X25519SharedSecret shared;
    std::size_t len = shared.size();
    // OpenSSL already refuses an all-zero result inside derive; the explicit
    // check below keeps the guarantee whatever provider serves X25519.
    const bool ok = ctx && EVP_PKEY_derive_init(ctx.get()) == 1 &&
                    EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) == 1 &&
                    EVP_PKEY_derive(ctx.get(), shared.data(), &len) == 1 && len == shared.size();
    // A failed derive short-circuits before the zero test. Either way `shared` is wiped on return
    // and the caller gets the same error.
    if (!ok || all_zero(shared.span())) {
        detail::clear_errors();
        return fail("X25519 key agreement failed");
    }
    return shared;
}

}  // namespace velmora::crypto
