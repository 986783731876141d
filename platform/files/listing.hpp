#pragma once
// The file area's folder listing (a fileList request) read from a held folder.

#include <optional>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "platform/files/drives.hpp"

namespace velmora::platform::files {

// Lists one page of the folder `path` (empty: the area's `root`) after the
// name `after`: the page's "entries" and "next", "folder" and "path" (the
// folder's display text), "parent" (null at a drive root) and "roots" (the
// transfer folder, then every removable, fixed or CD-ROM drive). Entries
// whose metadata cannot be read fail the whole listing.
Result<json::Value> list_directory(const DriveMap& drives, std::string_view root, std::string_view path,
                                   std::optional<std::string_view> after);

}  // namespace velmora::platform::files
