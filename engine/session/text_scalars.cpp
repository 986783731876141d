#include "engine/session/text_scalars.hpp"

namespace velmora::session {

Scalar next_scalar(std::string_view text, std::size_t i) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    const unsigned char c = p[i];
    if (c < 0x80) return {c, 1, true};
    const std::size_t want = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (want != 0 && i + want <= n) {
        std::uint32_t cp = want == 2 ? (c & 0x1F) : want == 3 ? (c & 0x0F) : (c & 0x07);
        bool good = true;
        for (std::size_t k = 1; k < want; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) good = false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        const bool overlong = (want == 3 && cp < 0x800) || (want == 4 && cp < 0x10000);
        if (good && !overlong && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) return {cp, want, true};
    }
    return {kReplacementCharacter, 1, false};
}

void append_scalar(std::string& out, std::string_view text, std::size_t at, const Scalar& s) {
    if (s.well_formed)
        out.append(text.substr(at, s.length));
    else
        out += "\xEF\xBF\xBD";
}

}  // namespace velmora::session
