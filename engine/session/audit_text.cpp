#include "engine/session/audit_text.hpp"

#include "engine/core/utf8.hpp"

namespace velmora::session {

std::string clean_audit_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() < kAuditTextLimit ? text.size() : kAuditTextLimit);
    std::size_t chars = 0;
    for (std::size_t at = 0; at < text.size() && chars < kAuditTextLimit; ++chars) {
        const std::size_t start = at;
        const char32_t c = utf8::next(text, at);
        if (utf8::is_control(c))
            out.push_back('?');
        else
            utf8::append(out, text.substr(start, at - start), c);
    }
    return out;
}

}  // namespace velmora::session
