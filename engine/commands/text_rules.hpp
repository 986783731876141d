#pragma once
// The text rules that the server's requests are held to: blank texts, lengths
// in characters (Unicode scalar values) and control characters.

#include <cstddef>
#include <string_view>

namespace velmora::commands {

// Empty, or only characters with the Unicode White_Space property (also for text that is not UTF-8).
bool is_blank(std::string_view text) noexcept;
// Well-formed UTF-8 of at most `limit` characters.
bool has_at_most_chars(std::string_view text, std::size_t limit) noexcept;
// Not blank, at most `limit` characters and no control character (U+0000-U+001F, U+007F-U+009F).
bool is_plain_text(std::string_view text, std::size_t limit) noexcept;
// A display name as the requests carry it: not blank and at most `limit` characters.
inline bool is_display_name(std::string_view text, std::size_t limit) noexcept {
    return !is_blank(text) && has_at_most_chars(text, limit);
}

}  // namespace velmora::commands
