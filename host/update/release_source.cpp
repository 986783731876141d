/*
 * Copies the compiled-in release origins and keys into a record that owns its texts, then appends
 * what the development trust supplies. The accessors hand out views on those texts.
 */
#include "host/update/release_source.hpp"

#include "engine/trust/development_trust.hpp"
#include "host/update/packages.hpp"

namespace velmora::updates {

std::vector<update::TrustedKey> ReleaseSource::trusted() const {
    std::vector<update::TrustedKey> out;
    out.reserve(keys.size());
    for (const auto& k : keys) out.push_back({k.kind, k.key, k.id});
    return out;
}

std::vector<std::string_view> ReleaseSource::origin_views() const { return {origins.begin(), origins.end()}; }

ReleaseSource builtin_release_source() {
    ReleaseSource source;
    for (std::string_view origin : update::RELEASE_ORIGINS) source.origins.emplace_back(origin);
    for (const auto& key : update::TRUSTED_KEYS) source.keys.push_back({key.kind, std::string(key.key), std::string(key.id)});
    if (auto dev = trust::development_trust()) {
        // Origin and key are added independently, so an override may bring just one. Appending
        // keeps the built-in origins first in the order of trial.
        if (dev->release_origin) source.origins.push_back(*dev->release_origin);
        if (dev->release_key)
            source.keys.push_back({update::TrustedKey::Kind::P256, *dev->release_key, "velmora-development-release"});
    }
    return source;
}

}  // namespace velmora::updates
