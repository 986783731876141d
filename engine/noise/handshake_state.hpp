#pragma once
// Noise HandshakeState for the two protocols the product speaks:
//
//   Noise_N_25519_ChaChaPoly_BLAKE2s    <- s  ...  -> e, es
//   Noise_XX_25519_ChaChaPoly_BLAKE2s   -> e  <- e, ee, s, es  -> s, se
//
// Every message carries a payload (possibly empty). A read or write that fails
// leaves the state exactly as it was, so a forged or damaged message does not
// spoil the handshake. Callers pin keys: after the message that carries the
// peer's static key, remote_static() holds it, and the caller checks it before
// writing the next message.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/noise/cipher_state.hpp"
#include "engine/noise/symmetric_state.hpp"
#include "engine/noise/transport.hpp"

namespace velmora::noise {

using PublicKey = crypto::X25519PublicKey;
using KeyPair = crypto::X25519KeyPair;

enum class Pattern { N, XX };
enum class Role { initiator, responder };

std::string_view protocol_name(Pattern pattern) noexcept;

struct HandshakeConfig {
    Pattern pattern = Pattern::XX;
    Role role = Role::initiator;
    std::vector<std::uint8_t> prologue;
    // XX: both sides. N: the responder.
    std::optional<KeyPair> local_static;
    // N: the initiator (the responder's key, known in advance). XX: none.
    std::optional<PublicKey> remote_static;
    // Test vectors only: the ephemeral key to use instead of a random one.
    std::optional<KeyPair> fixed_ephemeral;
};

class HandshakeState {
public:
    // Initialize(): fails when the keys given do not fit the pattern and role.
    static Result<HandshakeState> create(HandshakeConfig config);

    HandshakeState(HandshakeState&&) noexcept = default;
    HandshakeState& operator=(HandshakeState&&) noexcept = default;

    // WriteMessage(payload): the next message, at most 65535 bytes.
    Result<std::vector<std::uint8_t>> write_message(std::span<const std::uint8_t> payload);
    // ReadMessage(message): the payload it carried.
    Result<std::vector<std::uint8_t>> read_message(std::span<const std::uint8_t> message);

    // True when the next message is ours to write (false once finished).
    bool is_write_turn() const noexcept;
    bool is_finished() const noexcept;
    Role role() const noexcept { return role_; }
    Pattern pattern() const noexcept { return pattern_; }

    // The peer's static key once known (for N's initiator from the start).
    const std::optional<PublicKey>& remote_static() const noexcept { return rs_; }
    // GetHandshakeHash(): final once the handshake is finished.
    const HandshakeHash& handshake_hash() const noexcept { return symmetric_.handshake_hash(); }

    // Split() into this side's transport, once finished. Only once: the
    // handshake's secrets are wiped afterwards.
    Result<Transport> split();

private:
    HandshakeState(Pattern pattern, Role role, SymmetricState symmetric)
        : pattern_(pattern), role_(role), symmetric_(std::move(symmetric)) {}

    std::size_t message_count() const noexcept;

    Pattern pattern_;
    Role role_;
    SymmetricState symmetric_;
    std::optional<KeyPair> s_;
    std::optional<KeyPair> e_;
    std::optional<PublicKey> rs_;
    std::optional<PublicKey> re_;
    std::optional<KeyPair> fixed_ephemeral_;
    std::size_t next_message_ = 0;
    bool split_done_ = false;
};

}  // namespace velmora::noise
