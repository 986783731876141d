#pragma once
// Noise CipherState for ChaChaPoly: a key k (possibly empty) and a counter n.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/crypto/chacha20_poly1305.hpp"
#include "engine/crypto/secret_array.hpp"

namespace velmora::noise {

// Every Noise message, handshake or transport, is at most this long.
inline constexpr std::size_t kMaxMessageSize = 65535;
inline constexpr std::size_t kTagSize = crypto::kChaChaPolyTagSize;
inline constexpr std::size_t kMaxPlaintextSize = kMaxMessageSize - kTagSize;
inline constexpr std::size_t kKeySize = 32;
// What a message that is not authentic gives.
inline constexpr std::string_view kDecryptionFailed = "Noise decryption failed";
// n = 2^64 - 1 is reserved: reaching it ends the cipher.
inline constexpr std::uint64_t kMaxNonce = std::numeric_limits<std::uint64_t>::max();

class CipherState {
public:
    CipherState() = default;
    // A copy has the same key and counter; it builds its own OpenSSL context
    // when first used.
    CipherState(const CipherState& other);
    CipherState& operator=(const CipherState& other);
    // A moved-from state has no key.
    CipherState(CipherState&& other) noexcept;
    CipherState& operator=(CipherState&& other) noexcept;
    ~CipherState() = default;

    // InitializeKey(key): sets k and n = 0.
    void initialize_key(std::span<const std::uint8_t, kKeySize> key);
    bool has_key() const noexcept { return has_key_; }
    // SetNonce(n), for explicit-counter uses (records) and tests.
    void set_nonce(std::uint64_t n) noexcept { n_ = n; }
    std::uint64_t nonce() const noexcept { return n_; }

    // EncryptWithAd: writes plaintext.size() + 16 bytes (ciphertext and tag;
    // without a key, plaintext.size() bytes, a copy) to the start of `out`,
    // which may begin exactly at `plaintext`. Returns the size written.
    // Refuses plaintext over 65519 bytes ("Noise message too large") and
    // a spent counter ("Noise nonce exhausted"); n advances only on success.
    // No allocation after the first call with a key.
    Result<std::size_t> encrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                        std::span<std::uint8_t> out);
    // DecryptWithAd: writes the plaintext to the start of `out` (which may
    // begin exactly at `ciphertext`) and returns its size. Refuses ciphertext
    // over 65535 bytes ("Noise message too large"), shorter than the tag
    // ("Noise message too short") or not authentic ("Noise decryption failed").
    // On failure n is unchanged and the output bytes are zeroed.
    Result<std::size_t> decrypt_with_ad(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext,
                                        std::span<std::uint8_t> out);

    // Rekey(): k = first 32 bytes of ENCRYPT(k, 2^64-1, empty, 32 zero bytes).
    Status rekey();

private:
    Result<crypto::ChaCha20Poly1305*> aead();

    crypto::SecretArray<kKeySize> k_;
    bool has_key_ = false;
    std::uint64_t n_ = 0;
    std::optional<crypto::ChaCha20Poly1305> aead_;  // keyed with k_, made on first use
};

}  // namespace velmora::noise
