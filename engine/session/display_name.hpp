#pragma once
// The technician's organisation as shown to the person at the PC.

#include <string>
#include <string_view>

#include "engine/security/grant.hpp"

namespace velmora::session {

// The longest organisation name shown, in characters.
inline constexpr std::size_t kMaxOrganisationName = 120;

// The grant's organisation without hidden format characters
// (utf8::is_hidden_format) and trimmed of white space, or `fallback` when there
// is none, or it is then empty, longer than 120 characters or holds a control
// character.
std::string display_name_or(const security::Grant& grant, std::string_view fallback);

}  // namespace velmora::session
