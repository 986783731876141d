#pragma once
// A small text file replaced whole: written beside it, then renamed over it, so
// a reader sees the old text or the new one.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::os {

// Fails with `failure` and the call's errno.
Status replace_text_file(const std::filesystem::path& file, std::string_view text, const std::string& failure);

}  // namespace velmora::os
