/*
 * Encrypts and authenticates messages with OpenSSL's ChaCha20-Poly1305, either through a reusable
 * keyed context or through one-shot functions that allocate their result. create installs the key
 * once; each seal or open then sets the direction and nonce, feeds the associated data, the text,
 * and finally handles the tag, an order the cipher requires. Sizes and buffer overlap are checked
 * before the context is touched. Both operations change that one context, so an object serves one
 * call at a time, and it does not track nonces: the caller must not seal twice with the same nonce
 * under one key.
 */
#include "engine/crypto/openssl_support.hpp"
#include "engine/crypto/chacha20_poly1305.hpp"

#include <climits>
#include <cstring>
#include <functional>

#include "engine/core/secret.hpp"

namespace velmora::crypto {
namespace {

// EVP takes int lengths.
constexpr std::size_t kMaxLength = static_cast<std::size_t>(INT_MAX) - kChaChaPolyTagSize;

// Treats the buffers as half-open ranges, so one that ends where the other starts does not overlap
// it. std::less gives a usable order even for pointers into unrelated buffers, which the built-in
// < does not promise.
bool overlaps(const std::uint8_t* a, std::size_t a_size, const std::uint8_t* b, std::size_t b_size) {
    if (a_size == 0 || b_size == 0) return false;
    std::less<const std::uint8_t*> before;
    return before(a, b + b_size) && before(b, a + a_size);
}

// In place (same start) or fully apart: what a stream cipher can do safely.
bool acceptable_aliasing(std::span<const std::uint8_t> in, std::span<const std::uint8_t> out) {
    if (in.empty() || out.empty()) return true;
    if (in.data() == out.data()) return true;
    return !overlaps(in.data(), in.size(), out.data(), out.size());
}

}  // namespace

void ChaCha20Poly1305::CtxFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

Result<ChaCha20Poly1305> ChaCha20Poly1305::create(std::span<const std::uint8_t, kChaChaPolyKeySize> key) {
    CtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return fail("ChaCha20-Poly1305 setup failed");
    // Sets the key without a nonce. The direction given here is provisional, as seal and open each
    // set their own.
    if (EVP_CipherInit_ex2(ctx.get(), detail::chacha20_poly1305_cipher(), key.data(), nullptr, 1, nullptr) != 1) {
        detail::clear_errors();
        return fail("ChaCha20-Poly1305 setup failed");
    }
    return ChaCha20Poly1305(std::move(ctx));
}

Status ChaCha20Poly1305::seal(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                              std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    // Comes first so that adding the tag size below cannot wrap and the casts to int keep their
    // values.
    if (plaintext.size() > kMaxLength || ad.size() > kMaxLength) return fail("ChaCha20-Poly1305 input too large");
    const std::size_t n = plaintext.size();
    if (out.size() < n + kChaChaPolyTagSize) return fail("ChaCha20-Poly1305 output buffer too small");
    // Narrowed to the bytes this call produces, so the overlap test and the wipe ignore the rest
    // of a larger buffer: 100 bytes of plaintext use 116 of `out`.
    out = out.first(n + kChaChaPolyTagSize);
    // Plaintext may share the start of `out`, but associated data may not touch the output at all.
    if (!acceptable_aliasing(plaintext, out) || overlaps(ad.data(), ad.size(), out.data(), out.size())) {
        return fail("ChaCha20-Poly1305 buffers overlap");
    }

    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    // Null cipher and key arguments keep the key set by create; only the nonce and direction
    // change.
    bool ok = EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 1, nullptr) == 1;
    // A null output pointer marks the input as associated data, which must go in before any text.
    if (ok && !ad.empty()) ok = EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
    if (ok && n != 0) {
        ok = EVP_CipherUpdate(c, out.data(), &len, plaintext.data(), static_cast<int>(n)) == 1 &&
             static_cast<std::size_t>(len) == n;
    }
    // A stream cipher writes nothing at the end; a scratch block keeps that off `out`.
    std::uint8_t scratch[kChaChaPolyTagSize];
    if (ok) ok = EVP_CipherFinal_ex(c, scratch, &len) == 1 && len == 0;
    if (ok) {
        // The tag exists only once the final step has run; it goes right behind the ciphertext.
        ok = EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaPolyTagSize), out.data() + n) == 1;
    }
    if (!ok) {
        detail::clear_errors();
        // For an in-place call this erases the plaintext as well, so the caller cannot retry from
        // that buffer.
        secure_wipe(out.data(), out.size());
        return fail("ChaCha20-Poly1305 encryption failed");
    }
    return {};
}

Status ChaCha20Poly1305::open(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                              std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out) {
    // Must precede the subtraction, which would wrap for shorter input. Exactly 16 bytes is valid:
    // an empty message with its tag, so n is 0.
    if (sealed.size() < kChaChaPolyTagSize) return fail("ChaCha20-Poly1305 ciphertext too short");
    const std::size_t n = sealed.size() - kChaChaPolyTagSize;
    if (n > kMaxLength || ad.size() > kMaxLength) return fail("ChaCha20-Poly1305 input too large");
    if (out.size() < n) return fail("ChaCha20-Poly1305 output buffer too small");
    out = out.first(n);
    if (!acceptable_aliasing(sealed.first(n), out) || overlaps(ad.data(), ad.size(), out.data(), out.size())) {
        return fail("ChaCha20-Poly1305 buffers overlap");
    }

    // The overlap test covers only the ciphertext, so `out` may reach into the tag's bytes. The
    // copy keeps the tag intact while plaintext is written.
    std::uint8_t tag[kChaChaPolyTagSize];
    std::memcpy(tag, sealed.data() + n, kChaChaPolyTagSize);

    EVP_CIPHER_CTX* c = ctx_.get();
    int len = 0;
    // Direction 0 decrypts. The expected tag is handed over now so that the final step can compare
    // it with the computed one.
    bool ok = EVP_CipherInit_ex2(c, nullptr, nullptr, nonce.data(), 0, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChaChaPolyTagSize), tag) == 1;
    if (ok && !ad.empty()) ok = EVP_CipherUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size())) == 1;
    if (ok && n != 0) {
        ok = EVP_CipherUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
             static_cast<std::size_t>(len) == n;
    }
    // The tag is checked here, after the plaintext was written: wipe it on failure.
    std::uint8_t scratch[kChaChaPolyTagSize];
    if (ok) ok = EVP_CipherFinal_ex(c, scratch, &len) == 1 && len == 0;
    if (!ok) {
        detail::clear_errors();
        // When decrypting in place, this also destroys the ciphertext, so a failed message must be
        // fetched again before another attempt.
        secure_wipe(out.data(), out.size());
        return fail("ChaCha20-Poly1305 decryption failed");
    }
    return {};
}

Result<std::vector<std::uint8_t>> chacha20_poly1305_seal(std::span<const std::uint8_t, kChaChaPolyKeySize> key,
                                                         const ChaChaPolyNonce& nonce,
                                                         std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> plaintext) {
    auto aead = ChaCha20Poly1305::create(key);
    if (!aead) return fail(std::move(aead.error()));
    // Checked here as well as in seal, because the allocation below already adds the tag size.
    if (plaintext.size() > kMaxLength) return fail("ChaCha20-Poly1305 input too large");
    std::vector<std::uint8_t> out(plaintext.size() + kChaChaPolyTagSize);
    if (auto s = aead->seal(nonce, ad, plaintext, out); !s) return fail(std::move(s.error()));
    return out;
}

Result<std::vector<std::uint8_t>> chacha20_poly1305_open(std::span<const std::uint8_t, kChaChaPolyKeySize> key,
                                                         const ChaChaPolyNonce& nonce,
                                                         std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> sealed) {
    auto aead = ChaCha20Poly1305::create(key);
    if (!aead) return fail(std::move(aead.error()));
    // open makes the same check, but too late for the vector size computed on the next line.
    if (sealed.size() < kChaChaPolyTagSize) return fail("ChaCha20-Poly1305 ciphertext too short");
    std::vector<std::uint8_t> out(sealed.size() - kChaChaPolyTagSize);
    if (auto s = aead->open(nonce, ad, sealed, out); !s) return fail(std::move(s.error()));
    return out;
}

}  // namespace velmora::crypto
