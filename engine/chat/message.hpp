#pragma once
// The rule every chat text must meet before it is delivered.

#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::chat {

inline constexpr std::size_t kMessageBytes = 8000;
inline constexpr std::size_t kMessageCharacters = 2000;

// Succeeds for a text of at most 8000 bytes and 2000 characters that is not
// blank (nothing left once Unicode white space is trimmed from both ends);
// otherwise "Message must contain 1–2000 characters".
Status check_message(std::string_view text);

}  // namespace velmora::chat
