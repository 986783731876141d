#pragma once
// The checks between a downloaded file and its use: the signed package
// catalogue, the pre-checks of an installer from the release feed and the
// rule that a download location lies in the release directory of a built-in
// release origin.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "host/update/declaration.hpp"
#include "host/update/installer.hpp"
#include "host/update/manifest.hpp"

namespace velmora::update {

inline constexpr std::string_view kPackagesProduct = "olvenar-packages";
// Installers from the release feed larger than this are refused.
inline constexpr std::uint64_t kMaxInstallerSize = 67108864;

// The current release origin, then the one under the former product name.
inline constexpr std::array<std::string_view, 2> RELEASE_ORIGINS = {"https://downloads.velmora.example",
                                                                    "https://downloads.olvenar.example"};

// Where the catalogue of the current release is published, and the two programs' file names
// under its release folder "/downloads/releases/<version>/".
inline constexpr std::string_view kPackageCataloguePath = "/downloads/updates/packages.multisig.json";
inline constexpr std::string_view kPellwinProgramFile = "Velmora-Pellwin.exe";
inline constexpr std::string_view kHostSetupProgramFile = "Velmora-Host-Setup.exe";

// The package catalogue of one release.
struct Packages {
    std::string product;
    std::uint32_t schema = 0;
    std::string version;
    Artifact pellwin;
    Artifact host_installer;
    friend bool operator==(const Packages&, const Packages&) = default;
};

constexpr auto json_schema(std::type_identity<Packages>) {
    return json::strict_record<Packages>(
        "struct Packages", json::field("product", &Packages::product), json::field("schema", &Packages::schema),
        json::field("version", &Packages::version), json::field("pellwin", &Packages::pellwin),
        json::field("hostInstaller", &Packages::host_installer));
}

struct OpenedPackages {
    Packages packages;
    std::string key_id;
};

// Reads, opens (kind "packages"), parses and checks the catalogue; its
// version and files are held to the Host update manifest's rules.
Result<OpenedPackages> open_package_catalogue(std::span<const TrustedKey> trusted, std::string_view document);
// True when the catalogue's version orders strictly after `version`.
Result<bool> catalogue_is_newer(const Packages& packages, std::string_view version);
// True when the catalogue's version is `minimum` or orders after it; build metadata breaks
// the last tie, as compare_versions does.
Result<bool> is_at_least(const Packages& packages, std::string_view minimum);

// Newer than the running version, within the upgrade span, at most 64 MiB,
// then the installer declaration; the first failing check's error.
Result<std::string> check_update_installer(std::span<const TrustedKey> trusted, Flavour flavour,
                                           std::string_view candidate, std::string_view running,
                                           const Platform& entry, std::span<const std::uint8_t> installer);

// The location as a URL, when it names a file under "/downloads/releases/" on
// the host of a release origin, over https, without port, user, query or fragment.
Result<boost::urls::url> release_download_url(std::string_view location);
// The same rule against these origins; a location's port must be its origin's (none for one
// without), so an origin given with a port (the development server's) is matched exactly.
Result<boost::urls::url> release_download_url(std::string_view location, std::span<const std::string_view> origins);

}  // namespace velmora::update
