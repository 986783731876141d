#pragma once
// The Host side of the PC password: the rules for a new password, the stored
// verifier (PBKDF2-HMAC-SHA256), the test of a password against it, and the
// opener of a password the Viewer sealed to this Host (see seal.hpp).

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/json.hpp"
#include "engine/security/host_config.hpp"

namespace velmora::pc_password {

inline constexpr std::uint32_t kSetIterations = 600000;
inline constexpr std::uint32_t kMinIterations = 100000;
inline constexpr std::uint32_t kMaxIterations = 10000000;
inline constexpr std::size_t kSaltSize = 16;

struct Verifier {
    std::string salt;  // base64
    std::string hash;  // base64 of 32 bytes
    std::uint32_t iterations = 0;
    std::uint64_t set_at = 0;
    std::string set_by;
    friend bool operator==(const Verifier&, const Verifier&) = default;
};

constexpr auto json_schema(std::type_identity<Verifier>) {
    return json::record<Verifier>("struct Verifier", json::field("salt", &Verifier::salt),
                                  json::field("hash", &Verifier::hash),
                                  json::field("iterations", &Verifier::iterations),
                                  json::field("setAt", &Verifier::set_at), json::field("setBy", &Verifier::set_by));
}

// The opened seal.
struct Payload {
    SecretBytes password;
    std::uint64_t issued_at = 0;
    std::string nonce;
};

constexpr auto json_schema(std::type_identity<Payload>) {
    return json::record<Payload>("struct Payload",
                                 json::field<security::SecretTextCodec>("password", &Payload::password),
                                 json::field("issuedAt", &Payload::issued_at), json::field("nonce", &Payload::nonce));
}

// "Use 8 to 128 characters", then "The password cannot contain control characters".
Status validate_password(std::string_view password);

// Opens a seal made by seal_password for this Host's static key and the three
// context lines (tenant id, Host id, purpose). Failures: "Invalid sealed
// password" (too long, not padded base64, not a payload, a nonce of 0 or more
// than 32 bytes, a password over 128 characters) and "The password was not
// sealed for this PC" (another key, context or an altered text).
Result<Payload> open_sealed_password(std::span<const std::uint8_t> host_private_key, std::string_view tenant_id,
                                     std::string_view host_id, std::string_view purpose, std::string_view sealed);

// PBKDF2-HMAC-SHA256 to 32 bytes; "Windows could not derive the password key" when the primitive fails.
Result<SecretBytes> derive_pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                         std::uint32_t iterations);

// True when `password` matches; "The stored password is damaged; set it again"
// for a hash of other than 32 bytes or iterations outside 100000..10000000.
Result<bool> verify_stored_password(const Verifier& verifier, std::string_view password);

// A verifier for a new password: 16 random salt bytes, 600000 iterations.
Result<Verifier> make_verifier(std::string_view password, std::uint64_t set_at, std::string set_by);

}  // namespace velmora::pc_password
