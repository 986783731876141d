#pragma once
// The development server's release signer: a P-256 release key made for each
// run (never one kept in the tree) that signs release declarations of every
// kind over "tarnis-release-v2|kind|payload", the installer declarations of
// release feed entries, package catalogues and Host update documents. Tests
// choose which further signatures each document carries, and in which order:
// ones by another key of the run, damaged ones and ones in DER form.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "host/update/declaration.hpp"
#include "host/update/installer.hpp"
#include "host/update/manifest.hpp"
#include "host/update/packages.hpp"

namespace velmora::devserver {

// The id the development key is trusted under; the built-in key keeps its own.
inline constexpr std::string_view kDevelopmentReleaseKeyId = "velmora-development-release";

// A file the development server publishes under /downloads/.
struct ReleaseFile {
    std::string path;
    std::vector<std::uint8_t> bytes;
};

inline constexpr std::string_view kViewerFeedPath = "/downloads/updates/viewer.json";

inline constexpr std::string_view kHostFeedPath = "/downloads/updates/host-service.multisig.json";
inline constexpr std::string_view kFeedFreshnessPath = "/downloads/updates/feed-freshness.json";

// A signed program: its bytes and its detached publisher signature.
struct SignedFile {
    std::vector<std::uint8_t> program;
    std::vector<std::uint8_t> signature;
};

// One Host release as the Maintenance service downloads it.
struct HostRelease {
    std::string version;
    SignedFile service;  // Velmora-Service.exe
    SignedFile status;   // Velmora-Host.exe
    SignedFile setup;    // Velmora-Host-Setup.exe
    // The feed of this test ring (its document under /downloads/updates/<ring>/) instead of the
    // main feed; a ring's release publishes no freshness record.
    std::optional<std::string> ring;
    // The freshness record beside the main feed (Unix seconds).
    std::int64_t issued_at = 0;
    std::int64_t expires_at = 0;
};

enum class ReleaseSignature : std::uint8_t {
    Valid,      // by the release key, as r‖s
    Untrusted,  // by another key of the run, naming the release key's id
    Damaged,    // by the release key, one byte of r changed
    Der,        // by the release key, as a DER ECDSA-Sig-Value
};

class ReleaseSigner {
public:
    static Result<ReleaseSigner> generate();

    // Base64 of the release key's DER SubjectPublicKeyInfo.
    const std::string& key_text() const noexcept { return key_text_; }
    // The release key as a check trusts it: P-256, under kDevelopmentReleaseKeyId.
    update::TrustedKey trusted_key() const noexcept;

    // One key signature of each form, in `order`, over the release message.
    Result<std::vector<update::KeySignature>> sign(update::ReleaseKind kind, std::span<const std::uint8_t> payload,
                                                   std::span<const ReleaseSignature> order) const;
    // The envelope text of a declaration of `kind` carrying `payload`.
    Result<std::string> declaration(update::ReleaseKind kind, std::string_view payload,
                                    std::span<const ReleaseSignature> order = kValidOnly) const;
    // A release feed entry declaring these installer bytes, signed over their declaration.
    Result<update::Platform> installer_entry(update::Flavour flavour, std::string_view version, std::string url,
                                             std::span<const std::uint8_t> installer,
                                             std::span<const ReleaseSignature> order = kValidOnly) const;
    // The Viewer release of a signed setup program, at `origin`: the stable Viewer feed naming the
    // version of the program's version note, with `notes`, and the program and its publisher
    // signature under /downloads/releases/<version>/, its feed entry signed by the release key.
    Result<std::vector<ReleaseFile>> viewer_release(std::string_view origin, std::span<const std::uint8_t> setup,
                                                    std::span<const std::uint8_t> publisher_signature,
                                                    std::string_view notes) const;
    // The run-once support release of a program: the package catalogue, at its path, naming the
    // version of the program's version note (this tree's version when it has none) and the
    // program, which goes under
    // /downloads/releases/<version>/ with its publisher signature beside it when there is one.
    // No Host setup program is built here: the catalogue names the program in its place, and
    // its download is not published.
    Result<std::vector<ReleaseFile>> pellwin_release(std::span<const std::uint8_t> program,
                                                     std::optional<std::vector<std::uint8_t>> publisher_signature) const;
    // The Host release: its update document (and, for the main feed, the freshness record naming
    // that document), and under /downloads/releases/<version>/ both programs, the package
    // catalogue and the setup program, each program with its publisher signature beside it.
    Result<std::vector<ReleaseFile>> host_release(const HostRelease& release) const;
    Result<std::string> package_catalogue(const update::Packages& packages,
                                          std::span<const ReleaseSignature> order = kValidOnly) const;
    Result<std::string> host_update(const update::Manifest& manifest,
                                    std::span<const ReleaseSignature> order = kValidOnly) const;

    static constexpr ReleaseSignature kValidOnlyForms[] = {ReleaseSignature::Valid};
    static constexpr std::span<const ReleaseSignature> kValidOnly = kValidOnlyForms;

private:
    ReleaseSigner(crypto::P256PrivateKey key, crypto::P256PrivateKey other, std::string key_text)
        : key_(std::move(key)), other_(std::move(other)), key_text_(std::move(key_text)) {}
    crypto::P256PrivateKey key_;
    crypto::P256PrivateKey other_;
    std::string key_text_;
};

}  // namespace velmora::devserver
