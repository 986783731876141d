#pragma once
// Signed release declarations: the envelope that carries a release document,
// the key signatures in it, the exact bytes a release key signs, the trusted
// keys and the verifier that decides whether a declaration is genuine.
//
// Everything here is a pure function of its arguments: no input or output, no
// state. Callers pass the trusted keys (TRUSTED_KEYS in the programs), so a
// test can verify with keys of its own without the programs trusting them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"

namespace velmora::update {

// The text that opens every release message and names the built-in key.
inline constexpr std::string_view kReleaseKeyId = "tarnis-release-v2";
// Envelope texts longer than this are refused before they are parsed.
inline constexpr std::size_t kMaxDeclarationSize = 16384;
inline constexpr std::size_t kMaxSignatures = 8;
// The minisign key ids of the two installer flavours; the Host's also opens
// the package catalogue and the Host update document.
inline constexpr std::string_view kViewerMinisignKeyId = "owzesh-xrixuj-m5-xxlpas";
inline constexpr std::string_view kHostMinisignKeyId = "zgqykd-gmgnyr-c3-qtax";

struct KeySignature {
    std::string key_id;
    std::string signature;
    friend bool operator==(const KeySignature&, const KeySignature&) = default;
};

constexpr auto json_schema(std::type_identity<KeySignature>) {
    return json::strict_record<KeySignature>("struct KeySignature", json::field("keyId", &KeySignature::key_id),
                                             json::field("signature", &KeySignature::signature));
}

struct Envelope {
    std::string payload;                   // standard base64 of the document
    std::optional<std::string> signature;  // one signature naming no key (minisign only)
    std::vector<KeySignature> signatures;  // absent: none; null is refused
    friend bool operator==(const Envelope&, const Envelope&) = default;
};

constexpr auto json_schema(std::type_identity<Envelope>) {
    return json::strict_record<Envelope>(
        "struct Envelope", json::field("payload", &Envelope::payload),
        json::field("signature", &Envelope::signature, json::kDefault | json::kOmitEmpty),
        json::field("signatures", &Envelope::signatures, json::kDefault));
}

// Its name is part of every signed message, so a signature made for one kind
// never verifies as another.
enum class ReleaseKind : std::uint8_t { Installer = 0, HostService = 1, Packages = 2, Freshness = 3, MacHost = 4 };

std::string_view release_kind_name(ReleaseKind kind) noexcept;

// "tarnis-release-v2|<kind>|" followed by the payload bytes, nothing added.
std::vector<std::uint8_t> release_message(ReleaseKind kind, std::span<const std::uint8_t> payload);

struct TrustedKey {
    enum class Kind : std::uint8_t { P256, Minisign };
    Kind kind = Kind::P256;
    // P256: standard base64 of a DER SubjectPublicKeyInfo on P-256. Minisign:
    // standard base64 of a minisign public key file. White space around it is ignored.
    std::string_view key;
    std::string_view id;
};

// The built-in trusted keys: the one P-256 release key "tarnis-release-v2",
// whose value is a build setting (VELMORA_RELEASE_KEY).
extern const std::span<const TrustedKey> TRUSTED_KEYS;

struct SignatureCheck {
    std::span<const std::uint8_t> message;  // the payload of the release message
    std::string_view minisign_key_id;       // may be empty: no minisign key is then found
    std::span<const std::uint8_t> minisign_message;
    std::span<const KeySignature> signatures;
    std::optional<std::string_view> expected_version;
    std::optional<std::string_view> signature;
    ReleaseKind kind = ReleaseKind::Installer;
};

struct OpenedDeclaration {
    std::vector<std::uint8_t> payload;
    std::string key_id;
};

// At most 16384 bytes, one JSON value (object or array form) and white space.
Result<Envelope> read_signed_declaration(std::string_view text);
// The decoded payload and the id of the key whose signature verified.
Result<OpenedDeclaration> open_signed_declaration(std::span<const TrustedKey> trusted, const Envelope& envelope,
                                                  ReleaseKind kind, std::string_view minisign_key_id);
// One valid signature from a trusted key is enough; gives that key's id.
Result<std::string> verify_release_signatures(std::span<const TrustedKey> trusted, const SignatureCheck& check);
// The 64 bytes r‖s of an ES256 signature text.
Result<std::vector<std::uint8_t>> decode_es256_signature(std::string_view text);

}  // namespace velmora::update
