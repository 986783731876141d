/*
 * Decodes UTF-8 one scalar at a time through `next`, on which the counting, lower-casing,
 * cleaning, cutting and trimming functions are built. Each of them walks with an offset that
 * `next` moves by at least one byte, so the loops end on malformed text too. Functions that build
 * text write U+FFFD for an ill-formed byte. The UTF-16LE reader does its own decoding and shares
 * only the encoder, `append_scalar`.
 */
#include "engine/core/utf8.hpp"

#include "engine/core/first_characters.hpp"
#include "engine/core/utf16le.hpp"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

namespace velmora::utf8 {

char32_t next(std::string_view text, std::size_t& at) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char c = p[at];
    if (c < 0x80) {
        ++at;
        return c;
    }
    // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so they get 0,
    // as stray continuation bytes do.
    const std::size_t want = c >= 0xF5 ? 0 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (want == 0 || at + want > text.size()) {
        ++at;
        return kIllFormed;
    }
    char32_t cp = want == 2 ? (c & 0x1F) : want == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < want; ++k) {
        const unsigned char b = p[at + k];
        if ((b & 0xC0) != 0x80) {
            // Only the lead byte is given up, so the byte that broke the sequence is read again as
            // a possible start: E2 41 gives kIllFormed, then "A".
            ++at;
            return kIllFormed;
        }
        cp = cp << 6 | (b & 0x3F);
    }
    // Two-byte overlongs need no test, since the lead byte is at least C2. E0 80 80 decodes to 0,
    // below 0x800, and is refused here.
    const bool overlong = (want == 3 && cp < 0x800) || (want == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++at;
        return kIllFormed;
    }
    at += want;
    return cp;
}

bool count(std::string_view text, std::size_t& scalars) noexcept {
    std::size_t n = 0;
    for (std::size_t at = 0; at < text.size(); ++n) {
        // On failure `scalars` keeps the caller's old value.
        if (next(text, at) == kIllFormed) return false;
    }
    scalars = n;
    return true;
}

char32_t to_lower(char32_t c) noexcept {
    if (c < 0x80) return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
    // The C.UTF-8 locale carries the Unicode case tables whatever locale the process runs in.
    static const locale_t utf8 = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    // Without the locale only ASCII letters are lowered; everything else comes back unchanged.
    if (utf8 == nullptr || c == kIllFormed) return c;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(c), utf8));
}

std::string lowered(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = next(text, at);
        if (c == kIllFormed)
            out += kReplacement;
        else
            append_scalar(out, to_lower(c));
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

void append_scalar(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        // U+20AC, for example, becomes E2 82 AC: the top four bits, then two groups of six.
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string sanitized(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        const char32_t c = next(text, at);
        append(out, text.substr(start, at - start), c);
    }
    return out;
}

std::string first_characters(std::string_view text, std::size_t keep) {
    std::size_t at = 0;
    // The cut is made on the original bytes, before replacement changes their length; an
    // ill-formed byte uses up one of the `keep` characters.
    for (std::size_t n = 0; n < keep && at < text.size(); ++n) (void)next(text, at);
    return sanitized(text.substr(0, at));
}

std::string without_controls(std::string_view text, std::size_t keep) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < text.size() && kept < keep;) {
        const std::size_t start = at;
        const char32_t c = next(text, at);
        // A dropped control character does not count towards `keep`.
        if (c != kIllFormed && is_control(c)) continue;
        append(out, text.substr(start, at - start), c);
        ++kept;
    }
    return out;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    for (;;) {
        std::size_t at = 0;
        if (text.empty() || !is_white_space(next(text, at))) break;
        text.remove_prefix(at);
    }
    while (!text.empty()) {
        // Steps back over continuation bytes to the likely start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t at = start;
        // The decoded character must reach exactly to the end. In 20 80 the step back lands on the
        // blank, but it ends before the stray 80, so nothing is trimmed.
        if (!is_white_space(next(text, at)) || at != text.size()) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

std::string utf16le_text(std::string_view bytes) {
    std::string out;
    const std::size_t units = bytes.size() / 2;
    auto unit = [&](std::size_t i) {
        return static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                     static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    };
    for (std::size_t i = 0; i < units; ++i) {
        char32_t c = unit(i);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600; the extra increment then
            // skips the second unit.
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        utf8::append_scalar(out, c);
    }
    return out;
}

}  // namespace velmora::utf8
