/*
 * Builds the signed release documents the development server publishes: it hashes program bytes,
 * writes the digests into feed, catalogue or manifest JSON, signs that and pairs each file with
 * its path. All signing passes through sign(), which makes one release message from a payload and
 * returns one signature per requested form; declaration() wraps payload and signatures in an
 * envelope, and the release methods collect finished documents and programs into a list. The keys
 * are fixed by generate() and the other methods are const, so they may be called in any order. An
 * error at any step is returned in place of the list, so no half-built release comes out.
 */
#include "tools/devserver/release_signer.hpp"

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include "engine/core/base64.hpp"
#include "engine/core/version.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "engine/signature/product_name.hpp"
#include "host/update/freshness.hpp"

namespace velmora::devserver {
namespace {

// The span is a view of the text's own bytes, not a copy, so the text must outlive each use of it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The DER ECDSA-Sig-Value of an r‖s signature.
Result<std::vector<std::uint8_t>> to_der(const crypto::P256Signature& rs) {
    // Three separately owned OpenSSL objects until ECDSA_SIG_set0 succeeds; from then on sig owns
    // r and s, and freeing sig frees them too.
    ECDSA_SIG* sig = ECDSA_SIG_new();
    // The 64 signature bytes are two big-endian numbers of fixed width: r in bytes 0 to 31, s in
    // bytes 32 to 63.
    BIGNUM* r = BN_bin2bn(rs.data(), 32, nullptr);
    BIGNUM* s = BN_bin2bn(rs.data() + 32, 32, nullptr);
    // The null checks come first, so set0 runs with three real objects. When it does not succeed
    // ownership has not moved, and each object is freed by itself; the free functions accept null.
    if (sig == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
        ECDSA_SIG_free(sig);
        BN_free(r);
        BN_free(s);
        return fail("Could not build a DER signature");
    }
    // A call without an output buffer only measures. The length varies: DER drops leading zero
    // bytes and puts a 0x00 before a number whose top bit is set, so two such 32-byte numbers take
    // 2 + 35 + 35 = 72 bytes.
    const int len = i2d_ECDSA_SIG(sig, nullptr);
    std::vector<std::uint8_t> out(len > 0 ? static_cast<std::size_t>(len) : 0);
    // i2d_ECDSA_SIG moves the pointer it is given past what it wrote, so it gets this copy.
    unsigned char* at = out.data();
    const bool ok = len > 0 && i2d_ECDSA_SIG(sig, &at) == len;
    // Freed before the result is looked at, so that success and failure both release it.
    ECDSA_SIG_free(sig);
    if (!ok) return fail("Could not build a DER signature");
    return out;
}

// "major.minor.patch" of the program's version note: the release it is published as.
Result<std::string> release_version_of(std::span<const std::uint8_t> program) {
    // The three numbers come from the program's own bytes, for example 2, 4 and 0 give "2.4.0".
    // When they cannot be read, viewer_release() stops with this error while pellwin_release()
    // falls back to kProductVersion.
    auto named = signature::product_version_of(program);
    if (!named) return fail(std::move(named.error()));
    return std::to_string(named->major) + "." + std::to_string(named->minor) + "." + std::to_string(named->patch);
}

}  // namespace

// Draws two unrelated key pairs: one is published as trusted, the other exists to make signatures
// that do not match it. The public key is encoded here once, so key_text() and trusted_key() have
// no step that can fail.
Result<ReleaseSigner> ReleaseSigner::generate() {
    auto key = crypto::P256PrivateKey::generate();
    if (!key) return fail(std::move(key.error()));
    auto other = crypto::P256PrivateKey::generate();
    if (!other) return fail(std::move(other.error()));
    auto public_key = key->public_key();
    if (!public_key) return fail(std::move(public_key.error()));
    return ReleaseSigner(std::move(*key), std::move(*other), base64::encode(public_key->der()));
}

// Describes key_ alone. Signatures by other_ carry the same id, so a check that looks the id up
// finds this key and the signature does not verify.
update::TrustedKey ReleaseSigner::trusted_key() const noexcept {
    return {update::TrustedKey::Kind::P256, key_text_, kDevelopmentReleaseKeyId};
}

// Gives one entry per element of `order`, repeats included, and an empty list for an empty order.
// {Untrusted, Valid} yields two entries under the same id, of which the second matches
// trusted_key(). One failure discards the entries already made.
Result<std::vector<update::KeySignature>> ReleaseSigner::sign(update::ReleaseKind kind,
                                                              std::span<const std::uint8_t> payload,
                                                              std::span<const ReleaseSignature> order) const {
    // Built once, so the forms differ in key, damage or encoding but not in what was signed.
    const std::vector<std::uint8_t> message = update::release_message(kind, payload);
    std::vector<update::KeySignature> out;
    for (ReleaseSignature form : order) {
        auto rs = (form == ReleaseSignature::Untrusted ? other_ : key_).sign(message);
        if (!rs) return fail(std::move(rs.error()));
        std::string text;
        switch (form) {
            case ReleaseSignature::Valid:
            case ReleaseSignature::Untrusted: text = base64::encode(*rs); break;
            case ReleaseSignature::Damaged:
                (*rs)[5] ^= 0x01;
                // Byte 5 lies within r, and the XOR flips one bit of it after signing: the value
                // surely differs from the real signature while its length stays 64 bytes.
                text = base64::encode(*rs);
                break;
            case ReleaseSignature::Der: {
                auto der = to_der(*rs);
                if (!der) return fail(std::move(der.error()));
                text = base64::encode(*der);
                break;
            }
        }
        out.push_back({std::string(kDevelopmentReleaseKeyId), std::move(text)});
    }
    return out;
}

// The signatures cover the raw payload by way of its release message, while the envelope carries
// the payload in base64; a reader has to decode it before checking them.
Result<std::string> ReleaseSigner::declaration(update::ReleaseKind kind, std::string_view payload,
                                               std::span<const ReleaseSignature> order) const {
    auto signatures = sign(kind, bytes_of(payload), order);
    if (!signatures) return fail(std::move(signatures.error()));
    return json::to_text(update::Envelope{base64::encode(payload), std::nullopt, std::move(*signatures)});
}

// The signed text is made of product id, version, digest and length. The URL is not part of it, so
// the same installer can be served from another origin under the same declaration.
Result<update::Platform> ReleaseSigner::installer_entry(update::Flavour flavour, std::string_view version,
                                                        std::string url, std::span<const std::uint8_t> installer,
                                                        std::span<const ReleaseSignature> order) const {
    std::string digest = hex::encode(crypto::sha256(installer));
    auto text = update::declaration_text(update::product_id(flavour), version, digest, installer.size());
    if (!text) return fail(std::move(text.error()));
    auto signatures = sign(update::ReleaseKind::Installer, bytes_of(*text), order);
    if (!signatures) return fail(std::move(signatures.error()));
    update::Platform entry;
    entry.url = std::move(url);
    // Moved only now, because the declaration text above needed the digest; both must hold the
    // same value.
    entry.sha256 = std::move(digest);
    entry.length = installer.size();
    entry.signatures = std::move(*signatures);
    return entry;
}

Result<std::vector<ReleaseFile>> ReleaseSigner::viewer_release(std::string_view origin,
                                                                std::span<const std::uint8_t> setup,
                                                                std::span<const std::uint8_t> publisher_signature,
                                                                std::string_view notes) const {
    auto named = release_version_of(setup);
    if (!named) return fail(std::move(named.error()));
    const std::string& version = *named;
    // One path serves both as the end of the entry's URL and as the published file's path, so the
    // feed cannot name a place where nothing is served.
    const std::string path = "/downloads/releases/" + version + "/Velmora-Viewer-Setup";
    auto entry = installer_entry(update::Flavour::Viewer, version, std::string(origin) + path, setup);
    if (!entry) return fail(std::move(entry.error()));
    // Written out and read back to get a json::Value that fits into the feed object built by hand
    // below.
    auto declared = json::from_text<json::Value>(json::to_text(*entry));
    if (!declared) return fail("The release entry could not be written");
    // The feed as the Viewer reads it: one entry, under the one platform key it looks up.
    json::Object platforms{{"windows-x86_64", std::move(*declared)}};
    const std::string feed = json::to_text(json::Value(json::Object{
        {"version", version}, {"notes", std::string(notes)}, {"pub_date", nullptr}, {"platforms", std::move(platforms)}}));
    std::vector<ReleaseFile> files;
    files.push_back({std::string(kViewerFeedPath), {feed.begin(), feed.end()}});
    files.push_back({path, {setup.begin(), setup.end()}});
    files.push_back({path + ".p7s", {publisher_signature.begin(), publisher_signature.end()}});
    return files;
}

Result<std::vector<ReleaseFile>> ReleaseSigner::pellwin_release(
    std::span<const std::uint8_t> program, std::optional<std::vector<std::uint8_t>> publisher_signature) const {
    // Programs read no release file larger than that: the whole release would be refused.
    if (program.empty() || program.size() > update::kMaxUpdateFileSize)
        return fail("A release file holds 1 byte to 64 MiB, and this program has " + std::to_string(program.size()) +
                    " (a development build without its debug information, strip --strip-debug, is smaller)");
    // A program of this tree built without its release's notes (a development build) is of the
    // tree's own version.
    const std::string version = release_version_of(program).value_or(std::string(kProductVersion));
    // Digest and length describe exactly the bytes published below; a step that changes the
    // program has to come before this.
    const update::Artifact artifact{hex::encode(crypto::sha256(program)), program.size()};
    auto catalogue = package_catalogue({std::string(update::kPackagesProduct), 1, version, artifact, artifact});
    if (!catalogue) return fail(std::move(catalogue.error()));
    const std::string path = "/downloads/releases/" + version + "/" + std::string(update::kPellwinProgramFile);
    std::vector<ReleaseFile> files;
    files.push_back({std::string(update::kPackageCataloguePath), {catalogue->begin(), catalogue->end()}});
    files.push_back({path, {program.begin(), program.end()}});
    // Without a signature the release has two files, not three.
    if (publisher_signature) files.push_back({path + ".p7s", std::move(*publisher_signature)});
    return files;
}

Result<std::vector<ReleaseFile>> ReleaseSigner::host_release(const HostRelease& release) const {
    auto artifact = [](const std::vector<std::uint8_t>& bytes) {
        return update::Artifact{hex::encode(crypto::sha256(bytes)), bytes.size()};
    };
    // The service comes first and the status program second; the setup program is described by the
    // catalogue instead.
    const update::Manifest manifest{std::string(update::kHostManifestProduct), 1, 1, release.version,
                                    {artifact(release.service.program), artifact(release.status.program)}};
    auto feed = host_update(manifest);
    if (!feed) return fail(std::move(feed.error()));
    const update::Packages packages{std::string(update::kPackagesProduct), 1, release.version,
                                    artifact(release.setup.program), artifact(release.setup.program)};
    auto catalogue = package_catalogue(packages);
    if (!catalogue) return fail(std::move(catalogue.error()));

    std::vector<ReleaseFile> files;
    // A ring named "beta" is served under /downloads/updates/beta/, leaving the main feed's
    // document as it was.
    const std::string feed_path = release.ring ? "/downloads/updates/" + *release.ring + "/host-service.multisig.json"
                                               : std::string(kHostFeedPath);
    files.push_back({feed_path, {feed->begin(), feed->end()}});
    if (!release.ring) {
        // The digest is taken over the feed's envelope text as published, not over the manifest,
        // so writing the feed out anew after this would break the match.
        const update::Freshness freshness{std::string(update::kFreshnessProduct), release.version,
                                          hex::encode(crypto::sha256(std::string_view(*feed))), release.issued_at,
                                          release.expires_at};
        auto record = declaration(update::ReleaseKind::Freshness, json::to_text(freshness));
        if (!record) return fail(std::move(record.error()));
        files.push_back({std::string(kFeedFreshnessPath), {record->begin(), record->end()}});
    }
    const std::string folder = "/downloads/releases/" + release.version + "/";
    // Places each detached signature directly after its program, under the same name with ".p7s"
    // added.
    auto add = [&](std::string_view name, const SignedFile& file) {
        files.push_back({folder + std::string(name), file.program});
        files.push_back({folder + std::string(name) + ".p7s", file.signature});
    };
    add("Velmora-Service.exe", release.service);
    add("Velmora-Host.exe", release.status);
    add("Velmora-Host-Setup.exe", release.setup);
    files.push_back({folder + "packages.multisig.json", {catalogue->begin(), catalogue->end()}});
    return files;
}

Result<std::string> ReleaseSigner::package_catalogue(const update::Packages& packages,
                                                     std::span<const ReleaseSignature> order) const {
    // The kind goes into the signed message, so the same JSON signed as another kind would give a
    // different message.
    return declaration(update::ReleaseKind::Packages, json::to_text(packages), order);
}

Result<std::string> ReleaseSigner::host_update(const update::Manifest& manifest,
                                               std::span<const ReleaseSignature> order) const {
    return declaration(update::ReleaseKind::HostService, json::to_text(manifest), order);
}

}  // namespace velmora::devserver
