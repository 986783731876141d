#pragma once
// Installer declarations: the text that binds product, version, SHA-256 and
// length of an installer download, and the check of a downloaded installer
// against the release feed's entry for its platform.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "host/update/declaration.hpp"

namespace velmora::update {

// One platform's installer in a release feed. The feed's members that are not
// named here are skipped.
struct Platform {
    std::string url;
    std::optional<std::string> signature;  // minisign signature of the installer bytes
    std::optional<std::string> sha256;
    std::optional<std::uint64_t> length;
    std::vector<KeySignature> signatures;  // release signatures of the declaration
    friend bool operator==(const Platform&, const Platform&) = default;
};

constexpr auto json_schema(std::type_identity<Platform>) {
    return json::record<Platform>("struct Platform", json::field("url", &Platform::url),
                                  json::field("signature", &Platform::signature, json::kDefault),
                                  json::field("sha256", &Platform::sha256, json::kDefault),
                                  json::field("length", &Platform::length, json::kDefault),
                                  json::field("signatures", &Platform::signatures, json::kDefault));
}

// Whose installer is checked: each fixes a product id and a minisign key id.
enum class Flavour : std::uint8_t { Viewer, Host };

std::string_view product_id(Flavour flavour) noexcept;
std::string_view minisign_key_id(Flavour flavour) noexcept;

// "product|version|sha256|length", after checking each part.
Result<std::string> declaration_text(std::string_view product, std::string_view version, std::string_view sha256,
                                     std::uint64_t length);
// The declaration of these bytes: their SHA-256 in lower case and their count.
Result<std::string> declaration_from_installer(std::string_view product, std::string_view version,
                                               std::span<const std::uint8_t> installer);
// The id of the trusted key whose signature over the installer's declaration
// (or, with a minisign key, over its bytes) verified.
Result<std::string> verify_installer_declaration(std::span<const TrustedKey> trusted, Flavour flavour,
                                                 std::string_view version, const Platform& entry,
                                                 std::span<const std::uint8_t> installer);

}  // namespace velmora::update
