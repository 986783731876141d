/*
 * Offers SHA-256 over bytes or text; the text overloads view the characters as bytes and forward,
 * and the incremental class hides its state behind a pointer.
 */
#pragma once
// SHA-256, one-shot and incremental.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace velmora::crypto {

inline constexpr std::size_t kSha256Size = 32;
using Sha256Digest = std::array<std::uint8_t, kSha256Size>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
// Hashes exactly text.size() bytes, with no terminator: "abc" counts as three.
inline Sha256Digest sha256(std::string_view text) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Incremental form; finish() returns the digest and starts a new message.
class Sha256 {
public:
    Sha256();
    // Leaves the source without an Impl, so it may only be assigned to or destroyed.
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;
    ~Sha256();

    Sha256& update(std::span<const std::uint8_t> data);
    Sha256& update(std::string_view text) {
        return update(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    }
    Sha256Digest finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace velmora::crypto
