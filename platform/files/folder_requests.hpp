#pragma once
// The file area's folder requests, fileList and fileMkdir, on held folders.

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

// Makes the single folder `name` in the folder `path` (empty: `root`): "Invalid
// directory name" when the name breaks the file name rule, the system's EEXIST
// when anything has that name. Answers {"path": the new folder's display text}.
Result<json::Value> make_directory(const DriveMap& drives, std::string_view root, std::string_view path,
                                   std::string_view name);

}  // namespace velmora::platform::files
