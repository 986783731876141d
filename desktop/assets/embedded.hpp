#pragma once
// The front-end built into the program: made at build time from the built
// front-end folder by velmora-embed-assets, and linked into Velmora-Viewer.

#include <span>
#include <string_view>

#include "desktop/assets/asset_table.hpp"

namespace velmora::desktop::assets {

struct EmbeddedFrontEnd {
    std::span<const StoredAsset> files;
    std::span<const std::string_view> script_hashes;
    // False when the front-end folder did not exist at build time: the table is then empty.
    bool built = false;
    std::string_view source_folder;
};

const EmbeddedFrontEnd& embedded_front_end();

}  // namespace velmora::desktop::assets
