#pragma once
// BLAKE2s-256 and the keyed constructions Noise builds on it: HMAC (RFC 2104
// with BLAKE2s's 64-byte block, not BLAKE2s's own keyed mode, because Noise
// defines it so) and the Noise HKDF with two or three outputs.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/crypto/secret_array.hpp"

namespace velmora::crypto {

inline constexpr std::size_t kBlake2sSize = 32;
inline constexpr std::size_t kBlake2sBlockSize = 64;
using Blake2sDigest = std::array<std::uint8_t, kBlake2sSize>;

Blake2sDigest blake2s(std::span<const std::uint8_t> data);
inline Blake2sDigest blake2s(std::string_view text) {
    return blake2s(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Incremental form; finish() returns the digest and starts a new message.
// A moved-from object may only be assigned or destroyed.
class Blake2s {
public:
    Blake2s();
    Blake2s(Blake2s&&) noexcept;
    Blake2s& operator=(Blake2s&&) noexcept;
    ~Blake2s();

    Blake2s& update(std::span<const std::uint8_t> data);
    Blake2sDigest finish();
    // For digests that are secrets (HMAC steps): no copy outside `out`.
    void finish_into(std::span<std::uint8_t, kBlake2sSize> out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// HMAC-BLAKE2s, incremental. Keys longer than a block are hashed first.
class HmacBlake2s {
public:
    explicit HmacBlake2s(std::span<const std::uint8_t> key);
    HmacBlake2s& update(std::span<const std::uint8_t> data);
    // Returns the tag; the object is spent afterwards.
    SecretArray<kBlake2sSize> finish();

private:
    SecretArray<kBlake2sBlockSize> outer_key_pad_;
    Blake2s inner_;
};

SecretArray<kBlake2sSize> hmac_blake2s(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// HKDF(chaining_key, input_key_material, n) as Noise defines it.
std::array<SecretArray<kBlake2sSize>, 2> noise_hkdf2(std::span<const std::uint8_t, kBlake2sSize> chaining_key,
                                                    std::span<const std::uint8_t> input_key_material);
std::array<SecretArray<kBlake2sSize>, 3> noise_hkdf3(std::span<const std::uint8_t, kBlake2sSize> chaining_key,
                                                    std::span<const std::uint8_t> input_key_material);

}  // namespace velmora::crypto
