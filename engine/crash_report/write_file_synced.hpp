#pragma once
// Writing a whole file so that it is on disk when the call returns, and putting a file written
// aside in place under its name so that the name is on disk too.

#include <cstdint>
#include <filesystem>
#include <span>

#include "engine/core/error.hpp"

namespace velmora::crash_report {

// Creates the file (owner read and write only; a symbolic link at `path` is
// refused) or truncates an existing one, writes all bytes, flushes them to
// disk and closes it. Fails with the errno of the failed call; a failure may
// leave a partial file at `path`, so callers that replace a file write a
// temporary one and rename it.
Status write_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// The same for a temporary file that must be a new one: whatever has the name
// already (a file left by an earlier attempt, a link, another name of a file
// elsewhere) is removed first and the file is created exclusively, so nothing
// that was there receives the bytes.
Status write_new_file_synced(const std::filesystem::path& path, std::span<const std::uint8_t> bytes);

// Gives `from` the name `to` in one rename, then flushes the folder that holds `to`: a rename is
// only durable once that folder is. With `replace` a file at `to` is replaced in the same step
// ("Could not replace <to>"); without it a name in use fails with EEXIST ("Could not move <from>
// to <to>"). The one last step of every write through a temporary file, whose bytes the caller
// flushed first.
Status rename_synced(const std::filesystem::path& from, const std::filesystem::path& to, bool replace = true);
// The flush of the folder that holds `path` alone, for a name made or removed by other means.
Status sync_folder_of(const std::filesystem::path& path);

}  // namespace velmora::crash_report
