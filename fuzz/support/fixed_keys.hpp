#pragma once
// Key pairs that are the same on every run, so every fuzz input meets the same
// genuine handshake messages.

#include <array>
#include <cstdint>
#include <cstdlib>

#include "engine/crypto/x25519.hpp"

namespace velmora::fuzzing {

// The private key's bytes are seed, seed + step, seed + 2 × step, … (mod 256).
inline crypto::X25519KeyPair fixed_x25519(std::uint8_t seed, std::uint8_t step) {
    std::array<std::uint8_t, crypto::kX25519KeySize> priv{};
    for (std::size_t i = 0; i < priv.size(); ++i) priv[i] = static_cast<std::uint8_t>(seed + step * i);
    auto k = crypto::x25519_from_private(priv);
    if (!k) std::abort();
    return std::move(*k);
}

}  // namespace velmora::fuzzing
