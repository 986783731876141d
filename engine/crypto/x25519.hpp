#pragma once
// X25519 (RFC 7748) key agreement on raw 32-byte keys.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/core/error.hpp"
#include "engine/crypto/secret_array.hpp"

namespace velmora::crypto {

inline constexpr std::size_t kX25519KeySize = 32;
using X25519PublicKey = std::array<std::uint8_t, kX25519KeySize>;
using X25519PrivateKey = SecretArray<kX25519KeySize>;
using X25519SharedSecret = SecretArray<kX25519KeySize>;

struct X25519KeyPair {
    X25519PrivateKey private_key;
    X25519PublicKey public_key;
};

// A new key pair from the system random source.
Result<X25519KeyPair> x25519_generate();
// The key pair for a given private key (any 32 bytes; clamping is part of X25519).
Result<X25519KeyPair> x25519_from_private(std::span<const std::uint8_t, kX25519KeySize> private_key);
Result<X25519PublicKey> x25519_public_from_private(std::span<const std::uint8_t, kX25519KeySize> private_key);

// Peer public keys are taken as RFC 7748 reads them (top bit ignored,
// non-canonical values reduced, twist points allowed). A result of all zeros
// (a low-order peer key) is refused: "X25519 key agreement failed".
Result<X25519SharedSecret> x25519_shared_secret(std::span<const std::uint8_t, kX25519KeySize> private_key,
                                                std::span<const std::uint8_t, kX25519KeySize> peer_public_key);

}  // namespace velmora::crypto
