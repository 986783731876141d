/*
 * Encrypts and decrypts messages after the handshake, with one cipher per direction and empty
 * associated data. Direction flags are tested before a cipher is touched. The span overloads write
 * to the caller's buffer, while the vector overloads check sizes first and allocate the result.
 */
#include "engine/noise/transport.hpp"

namespace velmora::noise {

Result<std::size_t> Transport::encrypt(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out) {
    if (!can_send_) return fail("Noise channel is one-way");
    return send_.encrypt_with_ad({}, plaintext, out);
}

Result<std::vector<std::uint8_t>> Transport::encrypt(std::span<const std::uint8_t> plaintext) {
    if (!can_send_) return fail("Noise channel is one-way");
    // Keeps the result within the message limit: 65519 + 16 = 65535.
    if (plaintext.size() > kMaxPlaintextSize) return fail("Noise message too large");
    std::vector<std::uint8_t> out(plaintext.size() + kTagSize);
    auto n = send_.encrypt_with_ad({}, plaintext, out);
    if (!n) return fail(std::move(n.error()));
    return out;
}

Result<std::size_t> Transport::decrypt(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out) {
    if (!can_receive_) return fail("Noise channel is one-way");
    return receive_.decrypt_with_ad({}, ciphertext, out);
}

Result<std::vector<std::uint8_t>> Transport::decrypt(std::span<const std::uint8_t> ciphertext) {
    if (!can_receive_) return fail("Noise channel is one-way");
    if (ciphertext.size() > kMaxMessageSize) return fail("Noise message too large");
    // Without this check the subtraction below would wrap to a huge allocation. Exactly 16 bytes
    // is valid and gives an empty plaintext.
    if (ciphertext.size() < kTagSize) return fail("Noise message too short");
    std::vector<std::uint8_t> out(ciphertext.size() - kTagSize);
    auto n = receive_.decrypt_with_ad({}, ciphertext, out);
    if (!n) return fail(std::move(n.error()));
    return out;
}

}  // namespace velmora::noise
