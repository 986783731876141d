#include "engine/session/keyed_hash.hpp"

#include <sodium.h>

#include <chrono>
#include <cstring>

#include "engine/core/random.hpp"

namespace velmora::session {

KeyedHasher::KeyedHasher() {
    if (!random_bytes(key_)) {
        // Without the kernel's random source the set still works; only its
        // defence against aimed collisions weakens, so fall back to a key that
        // differs between sets and runs.
        const auto t = std::chrono::steady_clock::now().time_since_epoch().count();
        const auto self = reinterpret_cast<std::uintptr_t>(this);
        std::memcpy(key_.data(), &t, sizeof t);
        std::memcpy(key_.data() + 8, &self, sizeof self);
    }
}

std::size_t KeyedHasher::operator()(std::span<const std::uint8_t> bytes) const noexcept {
    static_assert(crypto_shorthash_BYTES == sizeof(std::uint64_t) && crypto_shorthash_KEYBYTES == 16);
    unsigned char out[crypto_shorthash_BYTES];
    crypto_shorthash(out, bytes.data(), bytes.size(), key_.data());
    std::uint64_t h;
    std::memcpy(&h, out, sizeof h);
    return static_cast<std::size_t>(h);
}

}  // namespace velmora::session
