#pragma once
// The automatic update's private folder for its installer: a new folder that nobody but its owner
// (root, for the update run) may enter, list or change, so no other account can plant or swap a
// file in it.

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::os {

inline constexpr std::string_view kInstallerFolderPrefix = "Velmora-setup-";
inline constexpr std::string_view kCannotCreateInstallerFolder = "Cannot create the installer's private folder";

// Creates the folder named for this process and the current time directly in `parent`, mode 0700.
// A missing parent is not created, and a folder of that name already there is never taken over:
// both fail with kCannotCreateInstallerFolder, the system error under it.
Result<std::filesystem::path> create_installer_folder(const std::filesystem::path& parent);

// The same for process `pid` at `nanoseconds` past the whole second of the Unix time: the folder
// "Velmora-setup-<pid>-<nanoseconds>", the id in decimal and the nanoseconds in lower-case
// hexadecimal of at least 8 digits.
Result<std::filesystem::path> create_installer_folder(const std::filesystem::path& parent, std::uint32_t pid,
                                                      std::uint32_t nanoseconds);

}  // namespace velmora::os
