#include "engine/chat/message.hpp"

#include <cstdint>

namespace velmora::chat {
namespace {

// The characters with the Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the character at `i` of well-formed UTF-8 and moves past it; a byte
// that starts no well-formed sequence counts as one character of its own.
std::uint32_t next_char(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t want = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (want == 1 || i + want > s.size()) {
        ++i;
        return c < 0x80 ? c : 0xFFFD;
    }
    std::uint32_t cp = want == 2 ? (c & 0x1Fu) : want == 3 ? (c & 0x0Fu) : (c & 0x07u);
    for (std::size_t k = 1; k < want; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    i += want;
    return cp;
}

}  // namespace

Status check_message(std::string_view text) {
    static constexpr std::string_view kRefused = "Message must contain 1–2000 characters";
    if (text.size() > kMessageBytes) return fail(std::string(kRefused));
    std::size_t chars = 0;
    bool blank = true;
    for (std::size_t i = 0; i < text.size();) {
        if (!is_white_space(next_char(text, i))) blank = false;
        ++chars;
    }
    if (blank || chars > kMessageCharacters) return fail(std::string(kRefused));
    return {};
}

}  // namespace velmora::chat
