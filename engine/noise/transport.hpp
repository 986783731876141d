#pragma once
// One side's transport after a Noise handshake: a sending and a receiving
// CipherState. Messages are at most 65535 bytes (plaintext at most 65519).
// For a one-way pattern (N) only the initiator sends; the other direction is
// refused ("Noise channel is one-way") rather than left without a key, since a
// keyless CipherState would pass plaintext through.
// Not synchronised: the counters make order matter, so one owner (or one lock
// held across encrypt-and-send) serialises each direction.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/noise/cipher_state.hpp"
#include "engine/noise/symmetric_state.hpp"

namespace velmora::noise {

class Transport {
public:
    Transport(CipherState send, CipherState receive, bool can_send, bool can_receive, const HandshakeHash& hash)
        : send_(std::move(send)), receive_(std::move(receive)), can_send_(can_send), can_receive_(can_receive),
          handshake_hash_(hash) {}

    // Writes plaintext.size() + 16 bytes to the start of `out`, which may begin
    // exactly at `plaintext` (in place). Allocation-free.
    Result<std::size_t> encrypt(std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out);
    Result<std::vector<std::uint8_t>> encrypt(std::span<const std::uint8_t> plaintext);
    // Writes ciphertext.size() - 16 bytes to the start of `out`, which may begin
    // exactly at `ciphertext`. A failure changes no counter and zeroes those bytes.
    Result<std::size_t> decrypt(std::span<const std::uint8_t> ciphertext, std::span<std::uint8_t> out);
    Result<std::vector<std::uint8_t>> decrypt(std::span<const std::uint8_t> ciphertext);

    bool can_send() const noexcept { return can_send_; }
    bool can_receive() const noexcept { return can_receive_; }
    // The counters, for explicit-nonce uses and tests.
    CipherState& send_cipher() noexcept { return send_; }
    CipherState& receive_cipher() noexcept { return receive_; }
    const HandshakeHash& handshake_hash() const noexcept { return handshake_hash_; }

private:
    CipherState send_;
    CipherState receive_;
    bool can_send_;
    bool can_receive_;
    HandshakeHash handshake_hash_;
};

}  // namespace velmora::noise
