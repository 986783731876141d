/*
 * Makes X25519 key pairs and puts them in the handshake's form, the private key as SecretBytes and
 * the public one as base64; a failed generation returns an error.
 */
#include "engine/transport/keys.hpp"

#include "engine/core/base64.hpp"

namespace velmora::transport {

StaticKeyPair static_keypair_of(const crypto::X25519KeyPair& pair) {
    return StaticKeyPair{SecretBytes(std::span<const std::uint8_t>(pair.private_key.span())),
                         base64::encode(pair.public_key)};
}

Result<StaticKeyPair> generate_static_keypair() {
    auto pair = crypto::x25519_generate();
    if (!pair) return fail("Cannot make a static key pair", std::move(pair.error()));
    return static_keypair_of(*pair);
}

}  // namespace velmora::transport
