#include "engine/session/audit_text.hpp"

#include "engine/session/text_scalars.hpp"

namespace velmora::session {

std::string clean_audit_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() < kAuditTextLimit ? text.size() : kAuditTextLimit);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size() && chars < kAuditTextLimit; ++chars) {
        const Scalar s = next_scalar(text, i);
        if (is_control(s.code))
            out.push_back('?');
        else
            append_scalar(out, text, i, s);
        i += s.length;
    }
    return out;
}

}  // namespace velmora::session
