#pragma once
// Noise SymmetricState over BLAKE2s: chaining key ck, handshake hash h and a
// CipherState.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "engine/core/error.hpp"
#include "engine/crypto/blake2s.hpp"
#include "engine/crypto/secret_array.hpp"
#include "engine/noise/cipher_state.hpp"

namespace velmora::noise {

inline constexpr std::size_t kHashSize = crypto::kBlake2sSize;
using HandshakeHash = std::array<std::uint8_t, kHashSize>;

class SymmetricState {
public:
    // InitializeSymmetric(protocol_name).
    explicit SymmetricState(std::string_view protocol_name);

    void mix_key(std::span<const std::uint8_t> input_key_material);
    void mix_hash(std::span<const std::uint8_t> data);
    const HandshakeHash& handshake_hash() const noexcept { return h_; }
    bool has_key() const noexcept { return cipher_.has_key(); }

    // EncryptAndHash / DecryptAndHash, with the output rules of
    // CipherState::encrypt_with_ad / decrypt_with_ad. h changes only on success.
    Result<std::size_t> encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    Result<std::size_t> decrypt_and_hash(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);

    // Split(): the initiator-to-responder and responder-to-initiator ciphers.
    // Wipes ck; h stays readable.
    std::pair<CipherState, CipherState> split();

private:
    crypto::SecretArray<kHashSize> ck_;
    HandshakeHash h_{};
    CipherState cipher_;
};

}  // namespace velmora::noise
