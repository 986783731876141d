/*
 * Turns a signed update document into a validated manifest, checks files against it and decides
 * whether it is an upgrade. open_host_manifest runs the chain in a fixed order: read the envelope,
 * open it with the trusted keys, parse the payload, validate the values. The first failure ends it
 * with that step's error. verify_artifact and manifest_is_upgrade then work on the records it
 * yields.
 */
#include "host/update/manifest.hpp"

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "host/update/version.hpp"

namespace velmora::update {

bool ArtifactPairCodec::read(json::Parser& p, ArtifactPair& out) {
    int c = p.peek_ws();
    if (c == -1) return p.fail_peek("EOF while parsing a value");
    if (c != '[') return p.invalid_type(expecting);
    if (!p.enter()) return false;
    p.bump();
    json::TextArray src(p);
    for (std::size_t i = 0; i < out.size(); ++i) {
        bool has = false;
        if (!src.next(has)) return false;
        // A one-element array fails here with i = 1, the length that was found.
        if (!has) return p.fail_value(json::invalid_length_text(i, expecting));
        if (!json::Codec<Artifact>::read(p, out[i])) return false;
    }
    if (!src.finish(out.size())) return false;
    p.leave();
    return true;
}

void ArtifactPairCodec::write(json::Writer& w, const ArtifactPair& v) {
    w.begin_array();
    for (const auto& a : v) json::Codec<Artifact>::write(w, a);
    w.end_array();
}

std::string Artifact::serialize() const { return json::to_text(*this); }

Result<Manifest> Manifest::deserialize(std::string_view text) { return json::read<Manifest>(text); }

Status Manifest::validate() const {
    if (product != kHostManifestProduct || schema != 1 || state_schema != 1)
        return fail("Update product or compatibility schema differs");
    auto parsed = SemanticVersion::parse(version);
    if (!parsed) return fail(std::move(parsed.error()));
    // Comparing the rebuilt core with the input also refuses a spelling that parses but is not the
    // canonical one; "1.2.3-rc1" already fails on its pre-release part.
    if (!parsed->pre_release.empty() || !parsed->build.empty() || parsed->core_text() != version)
        return fail("Update requires a stable canonical version");
    for (const Artifact& file : files) {
        bool digits = file.sha256.size() == 64;
        for (char c : file.sha256) digits = digits && hex::digit_value(c) >= 0;
        // Both ends are inclusive: 1 and 67108864 pass, 0 and 67108865 fail.
        if (file.length < 1 || file.length > kMaxUpdateFileSize || !digits)
            return fail("Invalid update file declaration");
    }
    return {};
}

Status verify_artifact(std::span<const std::uint8_t> bytes, const Artifact& artifact) {
    const auto mismatch = [] { return fail("Update file length or SHA-256 differs from signed declaration"); };
    if (bytes.size() != artifact.length) return mismatch();
    const std::string digest = hex::encode(crypto::sha256(bytes));
    // The loop below indexes the declared text by the digest's positions, so a shorter text has to
    // be refused first.
    if (artifact.sha256.size() != digest.size()) return mismatch();
    for (std::size_t i = 0; i < digest.size(); ++i) {
        char c = artifact.sha256[i];
        // Just the declared side is folded, since the computed digest is already lower case: a
        // declared 'A' is compared as 'a'.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != digest[i]) return mismatch();
    }
    return {};
}

Result<OpenedManifest> open_host_manifest(std::span<const TrustedKey> trusted, std::string_view document) {
    auto envelope = read_signed_declaration(document);
    if (!envelope) return fail(std::move(envelope.error()));
    auto opened = open_signed_declaration(trusted, *envelope, ReleaseKind::HostService, kHostMinisignKeyId);
    if (!opened) return fail(std::move(opened.error()));
    // A view into opened's buffer, so opened has to stay alive until the parse is done.
    const std::string_view payload(reinterpret_cast<const char*>(opened->payload.data()), opened->payload.size());
    auto manifest = Manifest::deserialize(payload);
    if (!manifest) return fail(std::move(manifest.error()));
    if (auto v = manifest->validate(); !v) return fail(std::move(v.error()));
    return OpenedManifest{std::move(*manifest), std::move(opened->key_id)};
}

Result<bool> manifest_is_upgrade(const Manifest& manifest, std::string_view current, std::string_view floor) {
    auto release = SemanticVersion::parse(manifest.version);
    if (!release) return fail(std::move(release.error()));
    auto installed = SemanticVersion::parse(current);
    if (!installed) return fail(std::move(installed.error()));
    // An equal version is no upgrade. This also ends the decision before the floor is parsed, so
    // an unreadable floor is an error just for a newer release.
    if (compare_versions(*release, *installed) <= 0) return false;
    auto lowest = SemanticVersion::parse(floor);
    if (!lowest) return fail(std::move(lowest.error()));
    // With current 1.4.0 and floor 1.5.0, release 1.5.0 passes the first comparison but gives
    // false here.
    if (compare_versions(*release, *lowest) <= 0) return false;
    return within_upgrade_span(manifest.version, current);
}

}  // namespace velmora::update
