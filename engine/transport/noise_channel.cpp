/*
 * Encrypts and decrypts single messages through one cipher state kept behind a lock. Each
 * operation checks the size, then takes the lock, refuses if it is poisoned, and runs the cipher
 * once. The state sits behind a unique_ptr, so the channel can move while the lock stays in place;
 * a moved-from channel has no state and must not be used.
 */
#include "engine/transport/noise_channel.hpp"

#include "engine/session/session_errors.hpp"

namespace velmora::transport {
namespace {

// Checks what the cipher's own limits would not: the session's packet limit.
Status check_message(std::span<const std::uint8_t> message) {
    if (message.size() > kMaxChannelMessage) return fail(std::string(kMessageTooLarge));
    // Also keeps the callers' size minus kChannelTag from wrapping below zero; a message of
    // exactly the tag's size passes and gives an empty plaintext.
    if (message.size() < kChannelTag) return fail(std::string(kDecryptionFailed));
    return {};
}

}  // namespace

NoiseChannel::NoiseChannel(noise::Transport transport)
    : state_(std::make_unique<Guarded<noise::Transport>>(std::move(transport))) {}

NoiseChannel::NoiseChannel(std::unique_ptr<Guarded<noise::Transport>> state) : state_(std::move(state)) {}

Result<Packet> NoiseChannel::encrypt(std::span<const std::uint8_t> plaintext) {
    if (plaintext.size() > kMaxSessionPacket) return fail(std::string(kMessageTooLarge));
    // Allocated before the lock, so nothing that can throw runs while it is held.
    Packet message(plaintext.size() + kChannelTag);
    auto lock = state_->lock_sound();
    if (!lock) return fail(session::cipher_lock_poisoned());
    auto n = (*lock)->encrypt(plaintext, message);
    if (!n) return fail(std::move(n.error()));
    return message;
}

Result<Packet> NoiseChannel::decrypt(std::span<const std::uint8_t> message) {
    if (auto s = check_message(message); !s) return fail(std::move(s.error()));
    Packet plaintext(message.size() - kChannelTag);
    auto lock = state_->lock_sound();
    if (!lock) return fail(session::cipher_lock_poisoned());
    auto n = (*lock)->decrypt(message, plaintext);
    if (!n) return fail(std::move(n.error()));
    return plaintext;
}

// Needs no second buffer: the cipher reads and writes the same memory, and the inner block
// releases the lock before the resize.
Result<Packet> NoiseChannel::decrypt(Packet&& message) {
    if (auto s = check_message(message); !s) return fail(std::move(s.error()));
    {
        auto lock = state_->lock_sound();
        if (!lock) return fail(session::cipher_lock_poisoned());
        auto n = (*lock)->decrypt(message, message);
        if (!n) return fail(std::move(n.error()));
    }
    // The plaintext lies at the front, so cutting the tag's length off the end leaves just that.
    message.resize(message.size() - kChannelTag);
    return std::move(message);
}

}  // namespace velmora::transport
