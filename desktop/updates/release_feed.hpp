#pragma once
// The Viewer release feed: the newest version and, per platform, where its
// installer lies and how it is declared and signed. The feed itself carries
// no signature; each entry is verified against its download by the installer
// check of host/update before anything is run.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "host/update/installer.hpp"

namespace velmora::updates {

// Feed texts longer than this are refused before they are parsed.
inline constexpr std::size_t kMaxFeedSize = 65536;
// The lookup key of this program's platform.
inline constexpr std::string_view kPlatformKey = "windows-x86_64";

using Platform = update::Platform;

struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::map<std::string, Platform, std::less<>> platforms;  // a key given twice keeps its last entry

    // The entry stored under exactly this key.
    Result<const Platform*> platform(std::string_view key) const;
    friend bool operator==(const Manifest&, const Manifest&) = default;
};

constexpr auto json_schema(std::type_identity<Manifest>) {
    return json::record<Manifest>("struct Manifest", json::field("version", &Manifest::version),
                                  json::field("notes", &Manifest::notes), json::field("pub_date", &Manifest::pub_date),
                                  json::field("platforms", &Manifest::platforms));
}

// At most 65536 bytes of one JSON value whose version is a canonical x.y.z.
Result<Manifest> read_release_manifest(std::string_view text);

}  // namespace velmora::updates
