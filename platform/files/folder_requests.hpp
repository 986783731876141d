#pragma once
// The file area's folder requests, fileList and fileMkdir, on held folders.

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/value.hpp"
#include "platform/files/drives.hpp"

namespace velmora::platform::files {

// The root of a session's file area on the local folder `folder`: the folder
// and its parents are made when missing, links resolved, and the result must
// lie on a drive and be a chain of plain folders. Answers its display text
// ("C:\\home\\me\\Downloads\\Velmora").
Result<std::string> open_area_root(const DriveMap& drives, const std::string& folder);

// The default file area: "Velmora" in the user's Downloads folder, taking over
// a former "Olvenar" folder there (paths::downloads_folder); "No interactive
// user profile" when that is unknown or not UTF-8.
Result<std::string> open_downloads_area_root(const DriveMap& drives);
// The local folder of the default file area, after taking over a former
// folder; it need not exist yet.
Result<std::string> downloads_area_folder();

// Lists one page of the folder `path` (empty: the area's `root`) after the
// name `after`: the page's "entries" and "next", "folder" and "path" (the
// folder's display text), "parent" (null at a drive root) and "roots" (the
// transfer folder, then every removable, fixed or CD-ROM drive). Entries
// whose metadata cannot be read fail the whole listing.
Result<json::Value> list_directory(const DriveMap& drives, std::string_view root, std::string_view path,
                                   std::optional<std::string_view> after);

// Makes the single folder `name` in the folder `path` (empty: `root`): "Invalid
// directory name" when the name breaks the file name rule, the system's EEXIST
// (its message saying it already exists) when anything has that name. Answers {"path": the new folder's display text}.
Result<json::Value> make_directory(const DriveMap& drives, std::string_view root, std::string_view path,
                                   std::string_view name);

}  // namespace velmora::platform::files
