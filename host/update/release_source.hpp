#pragma once
// Where releases come from and whose signatures they must carry: the built-in
// release origins and release key, and, in a development build whose override
// file says so, the development server's origin and per-run release key after
// them. Every fetch and check of the desktop program's updates and of the
// Maintenance service's update pass takes one of these, so tests pass their own
// without the program trusting it.

#include <string>
#include <string_view>
#include <vector>

#include "host/update/declaration.hpp"

namespace velmora::updates {

struct ReleaseKeyText {
    update::TrustedKey::Kind kind = update::TrustedKey::Kind::P256;
    std::string key;
    std::string id;
};

struct ReleaseSource {
    std::vector<std::string> origins;  // tried in order; each "https://host[:port]"
    std::vector<ReleaseKeyText> keys;

    // Views on this record's texts: valid while it lives unchanged.
    std::vector<update::TrustedKey> trusted() const;
    std::vector<std::string_view> origin_views() const;
};

// The built-in origins and key, then what this machine's development override adds.
ReleaseSource builtin_release_source();

}  // namespace velmora::updates
