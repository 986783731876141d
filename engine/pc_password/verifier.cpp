/*
 * Opens sealed passwords on the Host and makes and tests the salted PBKDF2 hash that is stored in
 * place of the password. open_sealed_password rebuilds the sealer's prologue, runs the responder
 * side of the handshake and checks the decrypted JSON before returning it. make_verifier and
 * verify_stored_password share one derivation, the first with a fresh salt and the current
 * iteration count, the second with the values kept in the record.
 */
#include "engine/pc_password/verifier.hpp"

#include <openssl/evp.h>

#include <array>

#include "engine/core/base64.hpp"
#include "engine/core/random.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crypto/x25519.hpp"
#include "engine/noise/handshake_state.hpp"
#include "engine/pc_password/seal.hpp"

namespace velmora::pc_password {
namespace {

// Applies to new passwords only; opening a seal and testing a password do not enforce it.
constexpr std::size_t kMinChars = 8;
// Compared with the nonce as text: the sealer's 16 bytes arrive as 24 base64 characters.
constexpr std::size_t kMaxNonceBytes = 32;
constexpr std::size_t kHashSize = 32;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

Status validate_password(std::string_view password) {
    std::size_t chars = 0;
    // Text that is not valid UTF-8 gets the length message too, and the loop below steps only
    // through text that has passed this count.
    if (!utf8::count(password, chars) || chars < kMinChars || chars > kMaxPasswordChars)
        return fail("Use " + std::to_string(kMinChars) + " to " + std::to_string(kMaxPasswordChars) + " characters");
    for (std::size_t at = 0; at < password.size();)
        if (utf8::is_control(utf8::next(password, at))) return fail("The password cannot contain control characters");
    return {};
}

Result<Payload> open_sealed_password(std::span<const std::uint8_t> host_private_key, std::string_view tenant_id,
                                     std::string_view host_id, std::string_view purpose, std::string_view sealed) {
    // Checked before decoding, so oversized input costs no further work.
    if (sealed.size() > kMaxSealChars) return fail("Invalid sealed password");
    auto message = base64::decode(sealed);
    if (!message) return fail("Invalid sealed password", std::move(message.error()));
    // first<> below requires at least this many bytes, so the size is settled beforehand.
    if (host_private_key.size() != crypto::kX25519KeySize) return fail("Invalid X25519 key");
    auto pair = crypto::x25519_from_private(host_private_key.first<crypto::kX25519KeySize>());
    if (!pair) return std::unexpected(std::move(pair.error()));
    const std::string prologue_text = prologue(tenant_id, host_id, purpose);
    noise::HandshakeConfig config;
    config.pattern = noise::Pattern::N;
    config.role = noise::Role::responder;
    config.prologue.assign(prologue_text.begin(), prologue_text.end());
    config.local_static = std::move(*pair);
    auto handshake = noise::HandshakeState::create(std::move(config));
    if (!handshake) return std::unexpected(std::move(handshake.error()));
    auto opened = handshake->read_message(*message);
    // A wrong key, another tenant, Host or purpose, and altered bytes all fail authentication
    // alike, so the cause is not told apart.
    if (!opened) return fail("The password was not sealed for this PC");
    SecretBytes plain{std::span<const std::uint8_t>(*opened)};
    // The copy in `plain` must exist before this buffer is wiped, since parsing reads from it.
    secure_wipe(opened->data(), opened->size());
    auto payload = json::read<Payload>(plain.view());
    if (!payload) return fail("Invalid sealed password", std::move(payload.error()));
    std::size_t chars = 0;
    // An empty password passes here and is left to the later comparison. The time and nonce are
    // handed to the caller, as this function keeps no record of earlier seals and reads no clock.
    if (payload->nonce.empty() || payload->nonce.size() > kMaxNonceBytes ||
        !utf8::count(payload->password.view(), chars) || chars > kMaxPasswordChars)
        return fail("Invalid sealed password");
    return payload;
}

Result<SecretBytes> derive_pbkdf2_sha256(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                                         std::uint32_t iterations) {
    SecretBytes out(kHashSize);
    // OpenSSL returns 1 for success. The counts used in this file are at most 10000000, so the
    // cast to int keeps their value.
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), static_cast<int>(password.size()),
                          salt.data(), static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                          static_cast<int>(out.size()), out.data()) != 1)
        // The HRESULT form of a failed status, as the platform reports it.
        return std::unexpected(Error::platform("Windows could not derive the password key",
                                               static_cast<int>(0xD0000001u | 0x10000000u)));
    return out;
}

// A wrong password is a successful result holding false; an error means the record could not be
// used or the derivation failed.
Result<bool> verify_stored_password(const Verifier& verifier, std::string_view password) {
    auto salt = base64::decode(verifier.salt);
    if (!salt) return std::unexpected(std::move(salt.error()));
    auto hash = base64::decode(verifier.hash);
    if (!hash) return std::unexpected(std::move(hash.error()));
    // The upper bound limits how long a damaged record can keep the derivation busy.
    if (hash->size() != kHashSize || verifier.iterations < kMinIterations || verifier.iterations > kMaxIterations)
        return fail("The stored password is damaged; set it again");
    // Uses the record's own count, so raising kSetIterations leaves older records usable while
    // they stay within the bounds.
    auto derived = derive_pbkdf2_sha256(bytes_of(password), *salt, verifier.iterations);
    if (!derived) return std::unexpected(std::move(derived.error()));
    // The time taken does not show how many leading bytes matched.
    return constant_time_equal(derived->span(), std::span<const std::uint8_t>(*hash));
}

Result<Verifier> make_verifier(std::string_view password, std::uint64_t set_at, std::string set_by) {
    if (auto r = validate_password(password); !r) return std::unexpected(r.error());
    std::array<std::uint8_t, kSaltSize> salt{};
    if (!random_bytes(salt)) return fail("No secure random source");
    auto hash = derive_pbkdf2_sha256(bytes_of(password), salt, kSetIterations);
    if (!hash) return std::unexpected(std::move(hash.error()));
    // The iteration count is stored beside the salt because the same hash cannot be derived again
    // without both.
    return Verifier{base64::encode(salt), base64::encode(hash->span()), kSetIterations, set_at, std::move(set_by)};
}

}  // namespace velmora::pc_password
