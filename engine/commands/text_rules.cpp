#include "engine/commands/text_rules.hpp"

#include "engine/core/utf8.hpp"

namespace velmora::commands {

bool is_blank(std::string_view text) noexcept {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf8::next(text, at);
        if (c == utf8::kIllFormed || !utf8::is_white_space(c)) return false;
    }
    return true;
}

bool has_at_most_chars(std::string_view text, std::size_t limit) noexcept {
    std::size_t count = 0;
    return utf8::count(text, count) && count <= limit;
}

bool is_plain_text(std::string_view text, std::size_t limit) noexcept {
    if (is_blank(text) || !has_at_most_chars(text, limit)) return false;
    for (std::size_t at = 0; at < text.size();) {
        if (utf8::is_control(utf8::next(text, at))) return false;
    }
    return true;
}

}  // namespace velmora::commands
