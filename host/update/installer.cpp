/*
 * Builds the one-line text that ties an installer's product, version, digest and length together,
 * and checks a downloaded installer against its feed entry. The check builds that text twice, once
 * from the entry's claims and once from the actual bytes, and goes on only when the two are equal.
 * Text, bytes and signatures then go to verify_release_signatures, whose result is the answer. The
 * flavour fixes both the product id in the text and the minisign key id.
 */
#include "host/update/installer.hpp"

#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "host/update/version.hpp"

namespace velmora::update {
namespace {

// Leaving '|' out of the allowed characters keeps the separator unambiguous in the declaration.
bool valid_product_id(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
    return true;
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string_view product_id(Flavour flavour) noexcept {
    return flavour == Flavour::Viewer ? "olvenar-viewer" : "olvenar-host";
}

std::string_view minisign_key_id(Flavour flavour) noexcept {
    return flavour == Flavour::Viewer ? kViewerMinisignKeyId : kHostMinisignKeyId;
}

Result<std::string> declaration_text(std::string_view product, std::string_view version, std::string_view sha256,
                                     std::uint64_t length) {
    if (!valid_product_id(product)) return fail("Invalid product id");
    if (!is_canonical_version(version)) return fail("Installer version must be x.y.z");
    if (!hex::is_lower_hex(sha256, 64)) return fail("SHA-256 must be 64 lowercase hex digits");
    return std::string(product) + "|" + std::string(version) + "|" + std::string(sha256) + "|" +
           std::to_string(length);
}

Result<std::string> declaration_from_installer(std::string_view product, std::string_view version,
                                               std::span<const std::uint8_t> installer) {
    return declaration_text(product, version, hex::encode(crypto::sha256(installer)), installer.size());
}

Result<std::string> verify_installer_declaration(std::span<const TrustedKey> trusted, Flavour flavour,
                                                 std::string_view version, const Platform& entry,
                                                 std::span<const std::uint8_t> installer) {
    if (!is_canonical_version(version)) return fail("Update requires a stable x.y.z version");
    // Both or neither: an entry with neither goes on with an empty declaration and no release
    // signatures, so just its minisign signature over the bytes is passed on.
    if (entry.sha256.has_value() != entry.length.has_value())
        return fail("The update declares only one of sha256 and length");
    const bool declared = entry.sha256.has_value();
    std::string declaration;
    if (declared) {
        auto text = declaration_text(product_id(flavour), version, *entry.sha256, *entry.length);
        if (!text) return fail(std::move(text.error()));
        auto actual = declaration_from_installer(product_id(flavour), version, installer);
        if (!actual) return fail(std::move(actual.error()));
        if (*actual != *text) return fail("Installer length or SHA-256 differs from the update declaration");
        // Moved out of this block because check.message is a view of the text and is still read in
        // the final call.
        declaration = std::move(*text);
    }
    SignatureCheck check;
    check.message = bytes_of(declaration);
    check.kind = ReleaseKind::Installer;
    if (declared) check.signatures = entry.signatures;
    if (entry.signature) check.signature = *entry.signature;
    check.minisign_key_id = minisign_key_id(flavour);
    check.minisign_message = installer;
    // The caller's version is passed on even when nothing was declared.
    check.expected_version = version;
    return verify_release_signatures(trusted, check);
}

}  // namespace velmora::update
