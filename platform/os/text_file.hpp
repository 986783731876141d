#pragma once
// A small text file replaced whole: written beside it ("<file>.new") and flushed, then renamed
// over it with its folder flushed, so a reader sees the old text or the new one, also after a
// crash.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::os {

// Fails with `failure` and the call's errno.
Status replace_text_file(const std::filesystem::path& file, std::string_view text, const std::string& failure);
// The name the new text is written under before it takes the file's; one a crash left is
// written over by the next replacement.
std::filesystem::path replacement_path(const std::filesystem::path& file);

}  // namespace velmora::os
