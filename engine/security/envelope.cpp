/*
 * Opens signed JSON envelopes in two halves: read_envelope limits, parses and decodes, then
 * check_signature verifies the decoded bytes and hands them out. The two open_envelope overloads
 * join these halves and differ in whether the key arrives as text or ready to use. The grant and
 * policy openers parse only what open_envelope returned, so a record is not read before its
 * signature has verified.
 */
#include "engine/security/envelope.hpp"

#include <cstdint>
#include <vector>

#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"

namespace velmora::security {
namespace {

// The envelope and its decoded payload, once the size is within the limit.
struct Opened {
    // Its payload text is empty by now; its signature is still base64, decoded only after the key,
    // so a bad key is reported first.
    Envelope envelope;
    std::vector<std::uint8_t> payload;
};

Result<Opened> read_envelope(std::string_view text, std::size_t limit) {
    if (text.size() > limit) return fail("Signed envelope too large");
    auto envelope = parse_envelope(text);
    if (!envelope) return fail(std::move(envelope.error()));
    auto payload = base64::decode(envelope->payload);
    if (!payload) return fail(std::move(payload.error()));
    envelope->payload = std::string();  // released once decoded
    return Opened{std::move(*envelope), std::move(*payload)};
}

// Moves the payload out of `opened`, so it can be called only once for each envelope. The
// signature covers the decoded bytes, not their base64 text.
Result<std::vector<std::uint8_t>> check_signature(Opened& opened, const crypto::P256PublicKey& key) {
    auto signature = base64::decode(opened.envelope.signature);
    if (!signature) return fail(std::move(signature.error()));
    // verify() refuses any length but 64 and r or s outside [1, n-1].
    if (!key.verify(opened.payload, *signature)) return fail("signature error");
    return std::move(opened.payload);
}

}  // namespace

// Reads the form only; neither base64 nor signature is checked here.
Result<Envelope> parse_envelope(std::string_view text) { return json::read<Envelope>(text); }

Result<std::vector<std::uint8_t>> open_envelope(std::string_view text, std::string_view issuer_key,
                                                std::size_t limit) {
    auto opened = read_envelope(text, limit);
    if (!opened) return fail(std::move(opened.error()));
    // The key is read anew for every envelope, after the payload decoded.
    auto key_der = base64::decode(issuer_key);
    if (!key_der) return fail(std::move(key_der.error()));
    auto key = crypto::P256PublicKey::from_der_allow_compressed(*key_der);
    if (!key) return fail(std::move(key.error()));
    return check_signature(*opened, *key);
}

Result<std::vector<std::uint8_t>> open_envelope(std::string_view text, const crypto::P256PublicKey& issuer_key,
                                                std::size_t limit) {
    auto opened = read_envelope(text, limit);
    if (!opened) return fail(std::move(opened.error()));
    return check_signature(*opened, issuer_key);
}

// Passes no limit, so the default kMaxEnvelopeSize applies.
Result<Grant> open_signed_grant(std::string_view envelope, std::string_view issuer_key) {
    auto payload = open_envelope(envelope, issuer_key);
    if (!payload) return fail(std::move(payload.error()));
    return parse_grant(*payload);
}

Result<Policy> open_signed_policy(std::string_view envelope, std::string_view issuer_key) {
    auto payload = open_envelope(envelope, issuer_key);
    if (!payload) return fail(std::move(payload.error()));
    return deserialize_policy(*payload);
}

}  // namespace velmora::security
