#pragma once
// The unguessable part of a worker's pipe names: the public half of a fresh
// X25519 key as lower-case hexadecimal digits. The worker checks the name it
// is given against exactly this form, so the form is fixed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::worker {

inline constexpr std::string_view kPipePrefix = "VelmoraWorker-";

// "Invalid pipe name" unless the prefix and then only ASCII letters, digits and dashes.
Status check_pipe_base_name(std::string_view name);

// Two lower-case hexadecimal digits a byte, high half first, no separator.
std::string pipe_name_suffix(std::span<const std::uint8_t> bytes);

}  // namespace velmora::worker
