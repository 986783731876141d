#pragma once
// Walks the folders copied on this PC before any of them is sent, so that a folder the remote PC
// cannot take fails before anything goes out. Links are neither listed nor followed. Blocking.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::desktop::clipboard_transfer {

inline constexpr std::size_t kMaxFolderDepth = 64;
inline constexpr std::size_t kMaxFolderFiles = 50'000;
inline constexpr std::string_view kTooManyFiles = "The folders hold more than 50000 files; copy fewer at once";

// One copied folder: its subfolders (a folder before the folders inside it, each component
// compared by its bytes) and its files in walk order, relative to it and joined with "\".
struct FolderListing {
    std::vector<std::string> folders;
    std::vector<std::string> files;
};

// One listing per copied folder, in order; the first failure is the whole walk's. `total` counts
// the files of all folders of one send.
Result<std::vector<FolderListing>> walk_local_folders(const std::vector<std::filesystem::path>& folders,
                                                      std::size_t& total);

// The last name of every path that is a folder (links followed), with "\" after it; roots and
// paths that cannot be examined are left out.
std::vector<std::string> local_folder_names(const std::vector<std::filesystem::path>& paths);

// A path's last name as text, invalid UTF-8 replaced; empty when it has none (a root).
std::string last_name(const std::filesystem::path& path);

}  // namespace velmora::desktop::clipboard_transfer
