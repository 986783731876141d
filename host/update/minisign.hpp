#pragma once
// Minisign public keys and signatures (Ed25519 on libsodium): the reader of
// the two text files and the check of a signature, its key id and the
// signature over its trusted comment. Only pre-hashed signatures (BLAKE2b-512
// of the message) are accepted; legacy ones over the raw message are refused.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::update::minisign {

struct PublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = false;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// "untrusted comment: ..." then the base64 key line.
Result<PublicKey> read_public_key(std::string_view text);
// The untrusted comment, the signature line, "trusted comment: ..." and the global signature line.
Result<Signature> read_signature(std::string_view text);
Status verify(const PublicKey& key, const Signature& signature, std::span<const std::uint8_t> message);

}  // namespace velmora::update::minisign
