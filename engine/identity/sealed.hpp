#pragma once
// The secret half of the Host identity (its private key and credential),
// sealed under a fresh data key that a key protector wraps, and the
// cryptographic pieces of a Host key rotation.
//
// A sealed part is AES-256-GCM of the secrets' JSON under a single-use data
// key and a zero nonce, with "olvenar-host-identity-v1\n" and the protector's
// key name as associated data, so it opens only with that key.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/identity/key_protector.hpp"
#include "engine/json/json.hpp"
#include "engine/security/host_config.hpp"

namespace velmora::identity {

inline constexpr std::string_view kAssociatedDataLabel = "olvenar-host-identity-v1";
inline constexpr std::string_view kRotationLabel = "olvenar-host-key-rotation-v1";
inline constexpr std::uint32_t kSealedVersion = 1;
// Opening takes at most 4096 bytes of ciphertext, a 16-byte tag among them; sealing refuses more
// JSON than that, so nothing is stored that could not be read back.
inline constexpr std::size_t kMaxSealedJson = 4080;
inline constexpr std::string_view kSecretsTooLarge =
    "The Host identity's secrets are too large to seal: at most 4080 bytes of JSON can be opened again";

struct Secrets {
    SecretBytes private_key;  // base64 text of the X25519 private key
    SecretBytes credential;
    friend bool operator==(const Secrets&, const Secrets&) = default;
};

constexpr auto json_schema(std::type_identity<Secrets>) {
    return json::record<Secrets>("struct Secrets",
                                 json::field<security::SecretTextCodec>("privateKey", &Secrets::private_key),
                                 json::field<security::SecretTextCodec>("credential", &Secrets::credential));
}

struct Sealed {
    std::uint32_t version = kSealedVersion;
    std::string protector;
    std::string key;
    std::string wrapped_key;
    std::string ciphertext;
    friend bool operator==(const Sealed&, const Sealed&) = default;
};

constexpr auto json_schema(std::type_identity<Sealed>) {
    return json::record<Sealed>("struct Sealed", json::field("version", &Sealed::version),
                                json::field("protector", &Sealed::protector), json::field("key", &Sealed::key),
                                json::field("wrappedKey", &Sealed::wrapped_key),
                                json::field("ciphertext", &Sealed::ciphertext));
}

struct RotationInput {
    std::string tenant_id;
    std::string host_id;
    std::string challenge;
    std::string server_key;
    SecretBytes old_private_key;
    std::string old_public_key;
    SecretBytes new_private_key;
    std::string new_public_key;
    std::string credential_hash;
};

std::vector<std::uint8_t> associated_data(std::string_view key_name);
Result<Sealed> seal_secrets(const Secrets& secrets, KeyProtector& protector, std::string_view key_name);
Result<Secrets> open_sealed(const Sealed& sealed, KeyProtector& protector);

Result<std::string> public_key_of(std::span<const std::uint8_t> private_key);
Result<SecretBytes> x25519_agree(std::span<const std::uint8_t> private_key, std::string_view public_key);
std::vector<std::uint8_t> rotation_message(const RotationInput& input);
Result<std::string> prove_key_rotation(const RotationInput& input);
// The proof from the two X25519 results (the old and the new key each with the server's key), as
// the server computes it from its side; only the public halves of `input` are read.
Result<std::string> rotation_proof(std::span<const std::uint8_t> old_shared, std::span<const std::uint8_t> new_shared,
                                   const RotationInput& input);
Result<std::string> generate_credential_hex();
std::string sha256_hex(std::span<const std::uint8_t> bytes);
inline std::string sha256_hex(std::string_view text) {
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace velmora::identity
