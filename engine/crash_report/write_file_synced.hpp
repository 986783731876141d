#pragma once
// Writing a whole file so that it is on disk when the call returns.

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

}  // namespace velmora::crash_report
