#pragma once
// The static key pair that a Viewer or a Host proves in the Noise handshake.
// The grant names each side's public key as base64 text; the private key stays
// in memory with its owner and is wiped when released.

#include <string>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/crypto/x25519.hpp"

namespace velmora::transport {

struct StaticKeyPair {
    SecretBytes private_key;  // 32 bytes (X25519)
    std::string public_key;   // standard base64 with padding, 44 characters
};

// `pair` in the handshake's form: the private key in wiped memory, the public key as base64.
StaticKeyPair static_keypair_of(const crypto::X25519KeyPair& pair);

// A fresh X25519 key pair from the system's random source.
Result<StaticKeyPair> generate_static_keypair();

}  // namespace velmora::transport
