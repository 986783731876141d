#pragma once
// Internal to engine/signature: a program file read once, so that its
// signature and its product name are checked on the same bytes.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::signature {

// Fails with "Could not read <path>" and the errno of the failed call; a file of more than
// `limit` bytes, or one that grows past it while it is read, with EFBIG.
Result<std::vector<std::uint8_t>> read_program_file(const std::filesystem::path& path,
                                                    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max());

}  // namespace velmora::signature
