#pragma once
// A session's Noise channel after the handshake: one message in, one message
// out, each direction with its own key and counter. The sending task and the
// receiving task of a session share it; each operation holds its lock only for
// that one message. Messages must be decrypted in the order they were
// encrypted, so whoever encrypts a message also sends it before encrypting the
// next one.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/guarded.hpp"
#include "engine/noise/transport.hpp"
#include "engine/transport/packets.hpp"

namespace velmora::transport {

inline constexpr std::size_t kChannelTag = noise::kTagSize;
// The largest message of the channel: the largest session packet and its tag.
inline constexpr std::size_t kMaxChannelMessage = kMaxSessionPacket + kChannelTag;  // 60016

inline constexpr std::string_view kMessageTooLarge = "Message too large";
// The cipher's own refusal of a message, also for one too short to hold a tag.
inline constexpr std::string_view kDecryptionFailed = noise::kDecryptionFailed;

class NoiseChannel {
public:
    explicit NoiseChannel(noise::Transport transport);
    // For a session engine that keeps the lock itself.
    explicit NoiseChannel(std::unique_ptr<Guarded<noise::Transport>> state);

    NoiseChannel(NoiseChannel&&) noexcept = default;
    NoiseChannel& operator=(NoiseChannel&&) noexcept = default;

    // One transport message: plaintext.size() + 16 bytes. "Message too large"
    // above 60000 bytes of plaintext; "Cipher lock poisoned" once a holder of
    // the lock failed. Nothing is counted on failure.
    Result<Packet> encrypt(std::span<const std::uint8_t> plaintext);

    // The plaintext of one received message. "Message too large" above 60016
    // bytes; the cipher's error for one shorter than 16 bytes or one that is
    // not authentic, and the counter stays where it was. The second form
    // decrypts in the message's own buffer.
    Result<Packet> decrypt(std::span<const std::uint8_t> message);
    Result<Packet> decrypt(Packet&& message);

private:
    std::unique_ptr<Guarded<noise::Transport>> state_;
};

}  // namespace velmora::transport
