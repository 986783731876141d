#pragma once
// Internal to engine/signature: a program file read once, so that its
// signature and its product name are checked on the same bytes.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::signature {

// Fails with "Could not read <path>" and the errno of the failed call.
Result<std::vector<std::uint8_t>> read_program_file(const std::filesystem::path& path);

}  // namespace velmora::signature
