#pragma once
// Texts that quote outside data in audit details and in errors sent to a Viewer.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::session {

inline constexpr std::size_t kAuditTextLimit = 600;

// Control characters (U+0000-U+001F, U+007F-U+009F) become "?", and the text
// is cut to at most 600 characters. Bytes that are not UTF-8 become U+FFFD.
std::string clean_audit_text(std::string_view text);

}  // namespace velmora::session
