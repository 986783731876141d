/*
 * Parses signed envelopes and decides whether a trusted key vouches for the payload. The opener
 * decodes the payload, then hands it with the envelope's signatures to the verifier, which tries
 * the ES256 entries first and the minisign candidates after them. The first success ends the
 * search and names its key, while failures are gathered for the final error. ES256 is checked over
 * a message rebuilt from the kind and payload, minisign over the bytes the caller supplies.
 */
#include "host/update/declaration.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>

#include "engine/core/base64.hpp"
#include "engine/core/utf8.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "host/update/minisign.hpp"

namespace velmora::update {
namespace {

// Indexed by the numeric value of ReleaseKind, so the order must follow the enum. The names are
// part of the bytes an ES256 key signs: changing one makes the existing signatures of that kind
// fail.
constexpr std::array<std::string_view, 5> kKindNames = {"installer", "host-service", "packages", "freshness",
                                                        "mac-host"};

// One base64 form of a signature text; all refuse non-zero trailing bits.
std::optional<std::vector<std::uint8_t>> decode_variant(std::string_view text, int variant) {
    // Room for three bytes per full group of four characters, plus three for an unpadded rest: 86
    // characters give 21 * 3 + 3 = 66, enough for a 64-byte signature.
    std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    // With no characters to ignore and no end pointer, libsodium fails unless it consumes the
    // whole text, so inner white space or a tail is refused.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr, variant) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// A minisign file carried as standard base64 of its UTF-8 text.
Result<std::string> unwrap_minisign_text(std::string_view text) {
    auto bytes = base64::decode(utf8::trim_white_space(text));
    if (!bytes) return fail(std::move(bytes.error()));
    std::string decoded(bytes->begin(), bytes->end());
    std::size_t scalars = 0;
    // Only the validity matters; the count is not used.
    if (!utf8::count(decoded, scalars)) return fail("The text is not valid UTF-8");
    return decoded;
}

// The version named by a trusted comment's first "version:" piece.
std::optional<std::string_view> signed_version(std::string_view comment) {
    // Pieces are separated by tabs: "a:1\tversion:2.1.0\tb:2" skips "a:1" and gives "2.1.0". A
    // bare "version:" gives an empty version, which is not the same as none. The result points
    // into the comment's own text.
    for (;;) {
        const std::size_t tab = comment.find('\t');
        const std::string_view piece = comment.substr(0, tab);
        if (piece.size() >= 8 && piece.starts_with("version:")) return piece.substr(8);
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

// Keeps a missing version (None) apart from an empty one (Some("")) in the error text; quotes and
// backslashes are escaped.
std::string debug_form(std::optional<std::string_view> value) {
    if (!value) return "None";
    std::string out = "Some(\"";
    for (char c : *value) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\")";
}

Status check_es256(const TrustedKey& key, const KeySignature& entry, const SignatureCheck& check) {
    auto der = base64::decode(utf8::trim_white_space(key.key));
    if (!der) return fail("Trusted P-256 key is not base64");
    auto public_key = crypto::P256PublicKey::from_der_allow_compressed(*der);
    if (!public_key) return fail("Trusted P-256 key is not a P-256 SubjectPublicKeyInfo");
    auto rs = decode_es256_signature(entry.signature);
    if (!rs) return fail(std::move(rs.error()));
    const std::span<const std::uint8_t> sig(*rs);
    // The decoder returns exactly 64 bytes or an error, so r and s are 32 bytes each and both
    // slices are within bounds.
    if (!crypto::p256_scalar_in_range(sig.first(32)) || !crypto::p256_scalar_in_range(sig.subspan(32)))
        return fail("Signature scalars are out of range");
    // The kind comes from the caller, not from the envelope, so a signature made for "packages"
    // fails when "freshness" is asked for.
    if (!public_key->verify(release_message(check.kind, check.message), sig))
        return fail("ES256 signature does not verify");
    return {};
}

Status check_minisign(const TrustedKey& key, std::string_view candidate, const SignatureCheck& check) {
    auto key_text = unwrap_minisign_text(key.key);
    if (!key_text) return fail(std::move(key_text.error()));
    auto public_key = minisign::read_public_key(*key_text);
    if (!public_key) return fail("Trusted minisign key is invalid: " + public_key.error().message());
    auto sig_text = unwrap_minisign_text(candidate);
    if (!sig_text) return fail(std::move(sig_text.error()));
    auto sig = minisign::read_signature(*sig_text);
    if (!sig) return fail("Minisign signature is malformed: " + sig.error().message());
    if (auto v = minisign::verify(*public_key, *sig, check.minisign_message); !v)
        return fail("Minisign signature does not verify: " + v.error().message());
    if (check.expected_version) {
        const auto found = signed_version(sig->trusted_comment);
        // A comment that names no version also differs from an expected one. The comparison is of
        // exact text: "1.2" is not "1.2.0".
        if (found != check.expected_version)
            return fail("Signed version " + debug_form(found) + " differs from the announced " +
                        std::string(*check.expected_version));
    }
    return {};
}

}  // namespace

std::string_view release_kind_name(ReleaseKind kind) noexcept { return kKindNames[static_cast<std::size_t>(kind)]; }

// For Packages and the payload "{}" the result is "tarnis-release-v2|packages|{}". Signer and
// verifier must build the same bytes, so the separators and their order are fixed.
std::vector<std::uint8_t> release_message(ReleaseKind kind, std::span<const std::uint8_t> payload) {
    const std::string_view name = release_kind_name(kind);
    std::vector<std::uint8_t> out;
    out.reserve(kReleaseKeyId.size() + name.size() + 2 + payload.size());
    out.insert(out.end(), kReleaseKeyId.begin(), kReleaseKeyId.end());
    out.push_back('|');
    out.insert(out.end(), name.begin(), name.end());
    out.push_back('|');
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

Result<Envelope> read_signed_declaration(std::string_view text) {
    if (text.size() > kMaxDeclarationSize) return fail("Signed declaration too large");
    return json::read<Envelope>(text);
}

Result<OpenedDeclaration> open_signed_declaration(std::span<const TrustedKey> trusted, const Envelope& envelope,
                                                  ReleaseKind kind, std::string_view minisign_key_id) {
    if (kind == ReleaseKind::Installer) return fail("Installers are not signed through an envelope");
    auto payload = base64::decode(envelope.payload);
    if (!payload) return fail(std::move(payload.error()));
    SignatureCheck check;
    // Both kinds of signature cover the decoded bytes, not their base64 text. The check only holds
    // views, so `payload` and `envelope` must stay in place until verification returns; the
    // payload is moved out after that.
    check.message = *payload;
    check.minisign_message = *payload;
    check.minisign_key_id = minisign_key_id;
    check.signatures = envelope.signatures;
    if (envelope.signature) check.signature = *envelope.signature;
    // Must be set: the field's default is Installer, which would give another signed message.
    check.kind = kind;
    auto key_id = verify_release_signatures(trusted, check);
    if (!key_id) return fail(std::move(key_id.error()));
    return OpenedDeclaration{std::move(*payload), std::move(*key_id)};
}

Result<std::string> verify_release_signatures(std::span<const TrustedKey> trusted, const SignatureCheck& check) {
    if (check.signatures.size() > kMaxSignatures) return fail("Too many signatures");
    std::vector<std::string> failures;
    const auto note = [&](std::string_view id, const Error& e) {
        failures.push_back(std::string(id) + ": " + e.message());
    };

    for (const KeySignature& entry : check.signatures) {
        const auto key = std::find_if(trusted.begin(), trusted.end(),
                                      [&](const TrustedKey& k) { return k.id == entry.key_id; });
        // An entry with an unknown key or one of another kind is passed over without a note, so it
        // does not appear among the failures. Those naming the minisign key are picked up below.
        if (key == trusted.end() || key->kind != TrustedKey::Kind::P256) continue;
        auto ok = check_es256(*key, entry, check);
        if (ok) return std::string(key->id);
        // A failed entry does not end the search; a later one may still verify.
        note(key->id, ok.error());
    }

    const auto minisign_key = std::find_if(trusted.begin(), trusted.end(), [&](const TrustedKey& k) {
        return k.id == check.minisign_key_id && k.kind == TrustedKey::Kind::Minisign;
    });
    if (minisign_key != trusted.end()) {
        std::vector<std::string_view> candidates;
        // The signature that names no key is tried before the entries that name this one.
        if (check.signature) candidates.push_back(*check.signature);
        for (const KeySignature& entry : check.signatures)
            if (entry.key_id == minisign_key->id) candidates.push_back(entry.signature);
        for (std::string_view candidate : candidates) {
            auto ok = check_minisign(*minisign_key, candidate, check);
            if (ok) return std::string(minisign_key->id);
            note(minisign_key->id, ok.error());
        }
    }

    // No failures means that no signature was even tried, which gets its own message.
    if (failures.empty()) return fail("No signature from a trusted key");
    std::string text = "No trusted signature verifies (";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0) text += "; ";
        text += failures[i];
    }
    return fail(text + ")");
}

Result<std::vector<std::uint8_t>> decode_es256_signature(std::string_view text) {
    const std::string_view trimmed = utf8::trim_white_space(text);
    // 64 bytes take 88 base64 characters, or 86 without padding, so 256 leaves ample room.
    if (trimmed.empty() || trimmed.size() > 256) return fail("Signature is empty or too long");
    std::optional<std::vector<std::uint8_t>> bytes;
    // The first form that decodes wins. A text free of the characters in which the two alphabets
    // differ gives the same bytes in either.
    for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING,
                        sodium_base64_VARIANT_URLSAFE, sodium_base64_VARIANT_URLSAFE_NO_PADDING}) {
        bytes = decode_variant(trimmed, variant);
        if (bytes) break;
    }
    if (!bytes) return fail("Signature is not base64 or base64url");
    // The length is tested first because r may itself begin with 0x30, the DER sequence tag. Only
    // other lengths get this more telling error.
    if (bytes->size() != 64 && !bytes->empty() && bytes->front() == 0x30)
        return fail("DER-encoded ECDSA signatures are refused; expected 64-byte r||s (IEEE P1363)");
    if (bytes->size() != 64)
        return fail("ES256 signature must be exactly 64 bytes (r||s), not " + std::to_string(bytes->size()));
    return std::move(*bytes);
}

}  // namespace velmora::update
