#include "engine/session/display_name.hpp"

#include "engine/core/utf8.hpp"

namespace velmora::session {

std::string display_name_or(const security::Grant& grant, std::string_view fallback) {
    if (!grant.organisation) return std::string(fallback);
    const std::string_view given = *grant.organisation;

    // Hidden format characters are dropped before anything is measured, so
    // that what is trimmed and counted is what the person sees.
    std::string visible;
    visible.reserve(given.size());
    for (std::size_t at = 0; at < given.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(given, at);
        if (c == utf8::kIllFormed) return std::string(fallback);
        if (!utf8::is_hidden_format(c)) visible.append(given.substr(start, at - start));
    }
    const std::string_view text = visible;

    // The span from the first to the end of the last character that is not white space.
    std::size_t first = text.size(), end = 0;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        if (utf8::is_white_space(c)) continue;
        if (first == text.size()) first = start;
        end = at;
    }
    if (first == text.size()) return std::string(fallback);

    const std::string_view trimmed = text.substr(first, end - first);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < trimmed.size(); ++chars) {
        if (chars == kMaxOrganisationName || utf8::is_control(utf8::next(trimmed, at))) return std::string(fallback);
    }
    return std::string(trimmed);
}

}  // namespace velmora::session
