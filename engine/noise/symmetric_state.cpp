/*
 * Keeps the running secrets of a handshake: key agreements feed the chaining key and re-key the
 * cipher, while everything sent or received feeds the hash. That hash is the associated data of
 * each encryption, so both sides must make the same calls in the same order.
 */
#include "engine/noise/symmetric_state.hpp"

#include <algorithm>

namespace velmora::noise {

SymmetricState::SymmetricState(std::string_view protocol_name) {
    const auto name = std::span(reinterpret_cast<const std::uint8_t*>(protocol_name.data()), protocol_name.size());
    // The N protocol name is exactly 32 bytes and is copied as it is; the XX name has 33 and is
    // hashed.
    if (name.size() <= kHashSize) {
        std::copy(name.begin(), name.end(), h_.begin());  // zero-padded
    } else {
        h_ = crypto::blake2s(name);
    }
    ck_ = crypto::SecretArray<kHashSize>(std::span<const std::uint8_t, kHashSize>(h_));
}

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
    // The old chaining key goes into the derivation, so each new key depends on all earlier
    // agreements.
    auto [ck, temp_k] = crypto::noise_hkdf2(ck_.span(), input_key_material);
    ck_ = ck;
    cipher_.initialize_key(temp_k.span());
}

void SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
    crypto::Blake2s hash;
    hash.update(h_).update(data);
    h_ = hash.finish();
}

Result<std::size_t> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                                     std::span<std::uint8_t> out) {
    auto n = cipher_.encrypt_with_ad(h_, plaintext, out);
    // Encryption uses the hash from before this ciphertext; the reader does likewise.
    if (n) mix_hash(out.first(*n));
    return n;
}

Result<std::size_t> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext,
                                                     std::span<std::uint8_t> out) {
    // h absorbs the ciphertext, which an in-place decryption overwrites: hash it first.
    crypto::Blake2s next;
    next.update(h_).update(ciphertext);
    const HandshakeHash next_h = next.finish();
    auto n = cipher_.decrypt_with_ad(h_, ciphertext, out);
    if (n) h_ = next_h;
    return n;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
    auto [k1, k2] = crypto::noise_hkdf2(ck_.span(), {});
    ck_.wipe();
    std::pair<CipherState, CipherState> out;
    out.first.initialize_key(k1.span());
    out.second.initialize_key(k2.span());
    return out;
}

}  // namespace velmora::noise
