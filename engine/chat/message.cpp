#include "engine/chat/message.hpp"

#include "engine/core/utf8.hpp"

namespace velmora::chat {

Status check_message(std::string_view text) {
    static constexpr std::string_view kRefused = "Message must contain 1–2000 characters";
    if (text.size() > kMessageBytes) return fail(std::string(kRefused));
    std::size_t chars = 0;
    bool blank = true;
    // A byte that starts no well-formed sequence counts as one character of its own.
    for (std::size_t at = 0; at < text.size(); ++chars) {
        if (!utf8::is_white_space(utf8::next(text, at))) blank = false;
    }
    if (blank || chars > kMessageCharacters) return fail(std::string(kRefused));
    return {};
}

}  // namespace velmora::chat
