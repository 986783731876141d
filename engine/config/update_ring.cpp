#include "engine/config/update_ring.hpp"

#include "engine/core/utf8.hpp"

namespace velmora::config {
namespace {

// White_Space characters all lie in the basic plane, so a UTF-16 unit is tested as it is.
bool is_white_space(char16_t c) { return utf8::is_white_space(c); }

// No unpaired surrogate.
bool is_valid_utf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char16_t c = text[i];
        if (c >= 0xd800 && c <= 0xdbff) {
            if (i + 1 == text.size() || text[i + 1] < 0xdc00 || text[i + 1] > 0xdfff) return false;
            ++i;
        } else if (c >= 0xdc00 && c <= 0xdfff) {
            return false;
        }
    }
    return true;
}

bool names_lab(std::u16string_view text) {
    while (!text.empty() && is_white_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_white_space(text.back())) text.remove_suffix(1);
    if (text.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        const char16_t c = text[i];
        if (c > 0x7f || static_cast<char>(c | 0x20) != "lab"[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> update_ring(const MachineSettings& settings) {
    for (std::string_view key : kUpdateRingKeys) {
        auto text = settings.read_text(key, kUpdateRingValue, kMaxUpdateRingBytes);
        // A value that is not text ends nothing: the former key is asked.
        if (!text || !is_valid_utf16(*text)) continue;
        return names_lab(*text) ? std::optional<std::string>("lab") : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velmora::config
