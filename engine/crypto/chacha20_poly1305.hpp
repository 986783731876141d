#pragma once
// ChaCha20-Poly1305 AEAD (RFC 8439: 32-byte key, 12-byte nonce, 16-byte tag
// appended to the ciphertext).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/little_endian.hpp"

struct evp_cipher_ctx_st;  // OpenSSL's EVP_CIPHER_CTX

namespace velmora::crypto {

inline constexpr std::size_t kChaChaPolyKeySize = 32;
inline constexpr std::size_t kChaChaPolyNonceSize = 12;
inline constexpr std::size_t kChaChaPolyTagSize = 16;
using ChaChaPolyNonce = std::array<std::uint8_t, kChaChaPolyNonceSize>;

// The nonce layout Noise uses: 4 zero bytes, then the counter little-endian.
constexpr ChaChaPolyNonce noise_nonce(std::uint64_t counter) noexcept {
    ChaChaPolyNonce n{};
    put_le(n.data() + 4, counter);
    return n;
}

// A keyed cipher context, reused across messages so that each message costs
// only a nonce change. Move-only; the key schedule is wiped on release.
class ChaCha20Poly1305 {
public:
    static Result<ChaCha20Poly1305> create(std::span<const std::uint8_t, kChaChaPolyKeySize> key);

    // Writes plaintext.size() + 16 bytes (ciphertext, then tag) to the start of
    // `out`. `out` may begin exactly at `plaintext` (in place); any other
    // overlap is refused.
    Status seal(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    // Writes sealed.size() - 16 bytes of plaintext to the start of `out`, which
    // may begin exactly at `sealed`. On failure those bytes of `out` are zeroed,
    // so unauthenticated plaintext never reaches the caller.
    Status open(const ChaChaPolyNonce& nonce, std::span<const std::uint8_t> ad,
                std::span<const std::uint8_t> sealed, std::span<std::uint8_t> out);

private:
    struct CtxFree {
        void operator()(evp_cipher_ctx_st* ctx) const noexcept;
    };
    using CtxPtr = std::unique_ptr<evp_cipher_ctx_st, CtxFree>;
    explicit ChaCha20Poly1305(CtxPtr ctx) noexcept : ctx_(std::move(ctx)) {}
    CtxPtr ctx_;
};

Result<std::vector<std::uint8_t>> chacha20_poly1305_seal(std::span<const std::uint8_t, kChaChaPolyKeySize> key,
                                                         const ChaChaPolyNonce& nonce,
                                                         std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> plaintext);
// Fails with "ChaCha20-Poly1305 decryption failed" on a wrong key, nonce,
// associated data or a modified ciphertext.
Result<std::vector<std::uint8_t>> chacha20_poly1305_open(std::span<const std::uint8_t, kChaChaPolyKeySize> key,
                                                         const ChaChaPolyNonce& nonce,
                                                         std::span<const std::uint8_t> ad,
                                                         std::span<const std::uint8_t> sealed);

}  // namespace velmora::crypto
