/*
 * Reads feed text into a Manifest, checking size before the parse and version after it, and finds
 * a platform's entry by exact key.
 */
#include "desktop/updates/release_feed.hpp"

#include "host/update/version.hpp"

namespace velmora::updates {

// The pointer leads into this Manifest's map, so the Manifest must outlive it.
Result<const Platform*> Manifest::platform(std::string_view key) const {
    const auto it = platforms.find(key);
    if (it == platforms.end()) return fail("The update has no " + std::string(key) + " package");
    return &it->second;
}

Result<Manifest> read_release_manifest(std::string_view text) {
    if (text.size() > kMaxFeedSize) return fail("Update manifest too large");
    auto feed = json::read<Manifest>(text);
    if (!feed) return fail(std::move(feed.error()));
    if (!update::is_canonical_version(feed->version)) return fail("Update requires a stable x.y.z version");
    return feed;
}

}  // namespace velmora::updates
