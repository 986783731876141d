#include "engine/security/envelope.hpp"

#include <cstdint>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"

namespace velmora::security {
namespace {

// Steps 1-6, common to both openers: the verified payload bytes.
Result<std::vector<std::uint8_t>> open_verified(std::string_view text, std::string_view issuer_key) {
    if (text.size() > kMaxEnvelopeSize) return fail("Signed envelope too large");
    auto envelope = parse_envelope(text);
    if (!envelope) return fail(std::move(envelope.error()));

    auto payload = base64::decode(envelope->payload);
    if (!payload) return fail(std::move(payload.error()));
    envelope->payload = std::string();  // released once decoded

    auto key_der = base64::decode(issuer_key);
    if (!key_der) return fail(std::move(key_der.error()));
    auto key = crypto::P256PublicKey::from_der_allow_compressed(*key_der);
    if (!key) return fail(std::move(key.error()));

    auto signature = base64::decode(envelope->signature);
    if (!signature) return fail(std::move(signature.error()));
    // verify() refuses any length but 64 and r or s outside [1, n-1].
    if (!key->verify(*payload, *signature)) return fail("signature error");
    return std::move(*payload);
}

}  // namespace

Result<Envelope> parse_envelope(std::string_view text) { return json::read<Envelope>(text); }

Result<Grant> open_signed_grant(std::string_view envelope, std::string_view issuer_key) {
    auto payload = open_verified(envelope, issuer_key);
    if (!payload) return fail(std::move(payload.error()));
    return parse_grant(*payload);
}

Result<Policy> open_signed_policy(std::string_view envelope, std::string_view issuer_key) {
    auto payload = open_verified(envelope, issuer_key);
    if (!payload) return fail(std::move(payload.error()));
    return deserialize_policy(*payload);
}

}  // namespace velmora::security
