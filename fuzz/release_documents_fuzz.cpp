// The release documents on arbitrary input: the Viewer release feed, the
// package catalogue and the Host update manifest, each as the record reader
// and as a signed document; no crash, checks that agree with each other, and
// never a signed document opened that this process did not sign.
//
// Input: a selector byte, then the rest. Bits 0-1 pick the document: the
// feed, the catalogue, the Host update manifest. Bit 7 clear: the rest is a
// payload that this process signs with its own key (made at start-up and
// never written out) before the reader opens it, and the reader must then
// agree with the plain record reader and the validation. Bit 7 set: the rest
// is read as it is (the feed) or as a signed document, which must never open.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/updates/release_feed.hpp"
#include "engine/core/base64.hpp"
#include "engine/crypto/ecdsa_p256.hpp"
#include "host/update/manifest.hpp"
#include "host/update/packages.hpp"
#include "host/update/version.hpp"

namespace {

using namespace velmora;
using update::ReleaseKind;

struct Signer {
    crypto::P256PrivateKey key = *crypto::P256PrivateKey::generate();
    std::string key_text = base64::encode(key.public_key()->der());
    update::TrustedKey trusted[1] = {{update::TrustedKey::Kind::P256, key_text, update::kReleaseKeyId}};

    std::string declaration(ReleaseKind kind, std::string_view payload) const {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(payload.data()),
                                                  payload.size());
        auto signature = *key.sign(update::release_message(kind, bytes));
        return json::to_text(update::Envelope{base64::encode(payload), std::nullopt,
                                              {{std::string(update::kReleaseKeyId), base64::encode(signature)}}});
    }
};

const Signer& signer() {
    static const Signer s;
    return s;
}

void feed(std::string_view text) {
    auto m = updates::read_release_manifest(text);
    if (!m) return;
    if (!update::is_canonical_version(m->version)) std::abort();
    for (const auto& [key, entry] : m->platforms) {
        auto found = m->platform(key);
        if (!found || *found != &entry) std::abort();
        (void)update::release_download_url(entry.url);
    }
    // Written back (absent members as null), it reads the same, unless it grew past the limit.
    const std::string written = json::to_text(*m);
    if (written.size() > updates::kMaxFeedSize) return;
    auto again = updates::read_release_manifest(written);
    if (!again || !(*again == *m)) std::abort();
}

void catalogue(std::string_view payload, bool sign) {
    if (!sign) {
        if (update::open_package_catalogue(signer().trusted, payload)) std::abort();
        return;
    }
    const std::string doc = signer().declaration(ReleaseKind::Packages, payload);
    auto opened = update::open_package_catalogue(signer().trusted, doc);
    auto plain = json::read<update::Packages>(payload);
    if (doc.size() > update::kMaxDeclarationSize) {
        if (opened) std::abort();
        return;
    }
    if (opened.has_value() && !plain.has_value()) std::abort();
    if (opened) {
        if (!(opened->packages == *plain) || opened->packages.product != update::kPackagesProduct) std::abort();
        (void)update::catalogue_is_newer(opened->packages, "1.2.3");
    }
}

void host_manifest(std::string_view payload, bool sign) {
    if (!sign) {
        if (update::open_host_manifest(signer().trusted, payload)) std::abort();
        return;
    }
    const std::string doc = signer().declaration(ReleaseKind::HostService, payload);
    auto opened = update::open_host_manifest(signer().trusted, doc);
    auto plain = update::Manifest::deserialize(payload);
    if (doc.size() > update::kMaxDeclarationSize) {
        if (opened) std::abort();
        return;
    }
    if (opened.has_value() != (plain.has_value() && plain->validate().has_value())) std::abort();
    if (plain) {
        auto again = update::Manifest::deserialize(json::to_text(*plain));
        if (!again || !(*again == *plain)) std::abort();
        (void)update::manifest_is_upgrade(*plain, "1.5.0", "1.5.0");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool sign = (selector & 0x80) == 0;
    switch (selector & 3) {
        case 0: feed(rest); break;
        case 1: catalogue(rest, sign); break;
        case 2: host_manifest(rest, sign); break;
        default: break;
    }
    return 0;
}
