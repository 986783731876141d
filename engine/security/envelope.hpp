#pragma once
// Signed envelopes: the server's grants and policies travel as
// {"payload": base64 of the signed bytes, "signature": base64 of r‖s}, signed
// with ECDSA P-256 over SHA-256 by the issuer key. Opening checks size, form
// and signature, and reads the record only after the signature verified.
// Nothing of the envelope is kept; the openers are plain functions.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/policy.hpp"

namespace velmora::crypto {
class P256PublicKey;
}

namespace velmora::security {

// The largest envelope text in bytes (a payload then decodes to at most 12288 bytes).
inline constexpr std::size_t kMaxEnvelopeSize = 16384;

struct Envelope {
    std::string payload;
    std::string signature;

    friend bool operator==(const Envelope&, const Envelope&) = default;
};

constexpr auto json_schema(std::type_identity<Envelope>) {
    return json::record<Envelope>("struct Envelope", json::field("payload", &Envelope::payload),
                                  json::field("signature", &Envelope::signature));
}

// The JSON reader of the envelope record (object or two-element array form).
Result<Envelope> parse_envelope(std::string_view text);

// Steps shared by every signed request: a text over `limit` bytes is refused
// before anything of it is read, then the envelope's JSON, the payload's
// base64, the key, the signature's form and its verification, in that order,
// each failing with its own component's message. Gives the payload bytes
// exactly as signed.
Result<std::vector<std::uint8_t>> open_envelope(std::string_view text, std::string_view issuer_key,
                                                std::size_t limit = kMaxEnvelopeSize);
// The same with a key the caller read once, for callers that open many envelopes under one key.
Result<std::vector<std::uint8_t>> open_envelope(std::string_view text, const crypto::P256PublicKey& issuer_key,
                                                std::size_t limit = kMaxEnvelopeSize);

// The payload of an opened envelope read as one JSON record (object or array form).
template <class T>
Result<T> read_payload(std::span<const std::uint8_t> payload) {
    return json::read<T>(std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()));
}

// An envelope opened and its payload read as the request's record.
template <class T>
Result<T> open_record(std::string_view text, std::string_view issuer_key, std::size_t limit = kMaxEnvelopeSize) {
    auto payload = open_envelope(text, issuer_key, limit);
    if (!payload) return fail(std::move(payload.error()));
    return read_payload<T>(*payload);
}

// Opens an envelope signed by `issuer_key` (base64 of a DER P-256
// SubjectPublicKeyInfo, uncompressed or compressed point). The first failing
// step is reported, in this order: size ("Signed envelope too large"), the
// envelope's JSON, the payload's base64, the key (its base64, then the key
// reader), the signature ("signature error" for any shape other than 64 bytes
// r‖s with both in [1, n-1], or when it does not verify), the record's JSON.
Result<Grant> open_signed_grant(std::string_view envelope, std::string_view issuer_key);
Result<Policy> open_signed_policy(std::string_view envelope, std::string_view issuer_key);

}  // namespace velmora::security
