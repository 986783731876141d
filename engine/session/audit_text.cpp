#include "engine/session/audit_text.hpp"

#include <cstdint>

namespace velmora::session {

std::string clean_audit_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() < kAuditTextLimit ? text.size() : kAuditTextLimit);
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0, chars = 0;
    while (i < n && chars < kAuditTextLimit) {
        const unsigned char c = p[i];
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else {
            // Decode one well-formed sequence; anything else is one replacement character.
            const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
            if (want != 0 && i + want <= n) {
                cp = want == 2 ? (c & 0x1F) : want == 3 ? (c & 0x0F) : (c & 0x07);
                bool good = true;
                for (std::size_t k = 1; k < want; ++k) {
                    if ((p[i + k] & 0xC0) != 0x80) good = false;
                    cp = cp << 6 | (p[i + k] & 0x3F);
                }
                const bool overlong = (want == 3 && cp < 0x800) || (want == 4 && cp < 0x10000);
                if (good && !overlong && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) len = want;
            }
        }
        if (len == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            out.push_back('?');
            i += len;
        } else {
            out.append(text.substr(i, len));
            i += len;
        }
        ++chars;
    }
    return out;
}

}  // namespace velmora::session
