/*
 * Two checks, markup_is_safe and rtf_is_safe, judge finished filter output; both return true for
 * acceptable text, while helpers such as holds_active_tag and outside_formula return true for
 * something forbidden. The markup check makes whole-text passes first, over encoding, tags,
 * control bytes and character references, then one left-to-right walk over rewritten references,
 * schemes, slashes and backslashes. The RTF check searches raw bytes for forbidden words, then
 * works out the numeric value of each Unicode escape. No state is kept between calls, and the two
 * share the case-folding and look-alike helpers.
 */
#pragma once
// What the clipboard filter promises, checked on its output from the rules
// themselves: no file or script scheme, no network, rooted or drive-letter
// reference, no reference or escape that a browser or a word processor would
// turn into a separator, no active element, event handler or outside formula in
// markup, and no embedded object, field or picture file in RTF. The checks never
// call the filter.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::fuzzing {

// Changes A to Z alone, whatever the locale, so bytes of multi-byte UTF-8 characters pass through
// untouched.
inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Folds the text but not the pattern, so a pattern holding a capital letter could never match.
// Callers that look backwards test i >= 5 or i >= 6 first, because a smaller i would wrap the
// unsigned start position.
inline bool starts_lower(std::string_view text, std::size_t at, std::string_view lower_pattern) {
    if (at + lower_pattern.size() > text.size()) return false;
    for (std::size_t k = 0; k < lower_pattern.size(); ++k)
        if (ascii_lower(text[at + k]) != lower_pattern[k]) return false;
    return true;
}

inline bool find_lower(std::string_view text, std::string_view lower_pattern) {
    // Adding to i, rather than subtracting the pattern's length from the text's, keeps the bound
    // right when the text is the shorter of the two.
    for (std::size_t i = 0; i + lower_pattern.size() <= text.size(); ++i)
        if (starts_lower(text, i, lower_pattern)) return true;
    return false;
}

// Unicode characters drawn like a slash or backslash. bytes_hold_look_alike lists the same nine in
// UTF-8 form, so a change to one list needs the same change in the other.
inline bool look_alike(std::uint32_t c) {
    return c == 0x2044 || c == 0x2215 || c == 0x2216 || c == 0x29F5 || c == 0x29F8 || c == 0x29F9 || c == 0xFE68 ||
           c == 0xFF0F || c == 0xFF3C;
}

// Decodes UTF-8 strictly; false on any ill-formed sequence or a look-alike character.
inline bool utf8_without_look_alikes(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t i = 0; i < text.size();) {
        const unsigned c = p[i];
        // The lead byte gives the sequence length. Zero marks a byte that cannot start a
        // character, such as a stray continuation byte.
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > text.size()) return false;
        std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
        for (std::size_t k = 1; k < n; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = cp << 6 | (p[i + k] & 0x3F);
        }
        // Overlong forms are refused so that a separator cannot hide in one: C0 AF decodes to
        // 0x2F, a slash, but as a two-byte form below 0x80 it fails here. Surrogates and values
        // above 0x10FFFF fail too.
        if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF) || look_alike(cp))
            return false;
        i += n;
    }
    return true;
}

// The characters a browser's URL reader drops inside a URL. A space is not among them, unlike in
// markup_space.
inline bool url_space(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// Bytes that may continue a copied path behind the blocked prefix. A colon, quote or angle bracket
// ends it, and the ordinary rules apply again from there.
inline bool path_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80 ||
           std::string_view("\\/.-_$%@~").find(static_cast<char>(c)) != std::string_view::npos;
}

inline bool hex_digit(char c) { return (c >= '0' && c <= '9') || (ascii_lower(c) >= 'a' && ascii_lower(c) <= 'f'); }
// Needs a character that hex_digit accepts; anything else gives a meaningless number.
inline int hex_value(char c) { return c <= '9' ? c - '0' : ascii_lower(c) - 'a' + 10; }

inline bool ascii_letter(char c) { return ascii_lower(c) >= 'a' && ascii_lower(c) <= 'z'; }
inline bool markup_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The lower-case name of the tag that a "<" at `at` opens or closes, as a browser reads it, and
// where it ends.
inline std::string tag_name_at(std::string_view text, std::size_t at, std::size_t& end) {
    std::size_t i = at + 1;
    if (i < text.size() && text[i] == '/') ++i;
    std::string name;
    // With no letter after "<" or "</" the name is empty and `end` is left unset, so a caller must
    // test the name before using `end`.
    if (i >= text.size() || !ascii_letter(text[i])) return name;
    for (; i < text.size() && (ascii_letter(text[i]) || (text[i] >= '0' && text[i] <= '9') ||
                               std::string_view("-_:.").find(text[i]) != std::string_view::npos);
         ++i) {
        name.push_back(ascii_lower(text[i]));
    }
    end = i;
    return name;
}

// Whole names are compared, so "framework" does not count as "frame". Closing tags count as well
// as opening ones.
inline bool holds_active_tag(std::string_view text) {
    for (std::size_t at = text.find('<'); at != std::string_view::npos; at = text.find('<', at + 1)) {
        std::size_t end = 0;
        const std::string name = tag_name_at(text, at, end);
        for (std::string_view active : {"script", "object", "embed", "applet", "iframe", "frame", "frameset"})
            if (name == active) return true;
    }
    return false;
}

// A DDE bar, or a call of a function that reaches outside the workbook.
inline bool outside_formula(std::string_view formula) {
    if (formula.find('|') != std::string_view::npos) return true;
    for (std::string_view f : {"webservice", "rtd", "call", "register", "exec", "hyperlink", "image"}) {
        for (std::size_t i = 0; i + f.size() <= formula.size(); ++i) {
            if (!starts_lower(formula, i, f)) continue;
            // A letter, digit or underscore in front means the match is the tail of a longer name:
            // "recall(" is not a use of "call".
            if (i > 0 && (ascii_letter(formula[i - 1]) || (formula[i - 1] >= '0' && formula[i - 1] <= '9') || formula[i - 1] == '_'))
                continue;
            std::size_t k = i + f.size();
            // Steps over the suffix so that "register.id(" reaches the bracket test below.
            if (f == "register" && starts_lower(formula, k, ".id")) k += 3;
            while (k < formula.size() && markup_space(formula[k])) ++k;
            if (k < formula.size() && formula[k] == '(') return true;
        }
    }
    return false;
}

// No tag of an active element, and no tag with an event handler, an outside formula or an active
// tag in an attribute.
inline bool tags_are_inert(std::string_view out) {
    if (holds_active_tag(out)) return false;
    // Restarts at each "<", even one within a quoted value, so text that one reader takes as a
    // value and another as a tag is judged both ways.
    for (std::size_t at = out.find('<'); at != std::string_view::npos; at = out.find('<', at + 1)) {
        std::size_t i = 0;
        if (tag_name_at(out, at, i).empty()) continue;
        while (i < out.size()) {
            while (i < out.size() && (markup_space(out[i]) || out[i] == '/' || out[i] == '\\')) ++i;
            if (i >= out.size() || out[i] == '<' || out[i] == '>') break;
            // The first character is taken unconditionally. A stray "=" would otherwise give an
            // empty name and leave the loop in place for ever.
            const std::size_t begin = i++;
            while (i < out.size() && !markup_space(out[i]) && std::string_view("/\\>=<").find(out[i]) == std::string_view::npos) ++i;
            std::string_view name = out.substr(begin, i - begin);
            // Drops a namespace prefix, so "x:fmla" is judged as "fmla".
            if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
            // Looks ahead for "=" without moving i; if there is none, the next word is read as an
            // attribute of its own.
            std::size_t k = i;
            while (k < out.size() && markup_space(out[k])) ++k;
            std::string_view value;
            if (k < out.size() && out[k] == '=') {
                ++k;
                while (k < out.size() && markup_space(out[k])) ++k;
                if (k < out.size() && (out[k] == '"' || out[k] == '\'')) {
                    // An unclosed quote makes the value run to the end of the text, and k then
                    // ends the attribute loop.
                    const std::size_t close = out.find(out[k], k + 1);
                    value = out.substr(k + 1, (close == std::string_view::npos ? out.size() : close) - k - 1);
                    k = close == std::string_view::npos ? out.size() : close + 1;
                } else {
                    const std::size_t start = k;
                    while (k < out.size() && !markup_space(out[k]) && out[k] != '>' && out[k] != '<') ++k;
                    value = out.substr(start, k - start);
                }
                i = k;
            }
            // Refuses any name longer than "on" that begins with it, with no list of known events
            // to keep up to date.
            if (name.size() > 2 && starts_lower(name, 0, "on")) return false;
            if ((starts_lower(name, 0, "formula") && name.size() == 7) || (starts_lower(name, 0, "fmla") && name.size() == 4))
                if (outside_formula(value)) return false;
            if (holds_active_tag(value)) return false;
        }
    }
    return true;
}

// HTML or spreadsheet text as the sanitiser left it.
inline bool markup_is_safe(std::string_view out) {
    // "%5c" is a percent-encoded backslash, matched in either case.
    if (!utf8_without_look_alikes(out) || find_lower(out, "%5c") || !tags_are_inert(out)) return false;
    for (unsigned char c : out)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F) return false;
    // Character references that stand for a separator, in every form a browser reads.
    for (std::string_view name : {"&sol;", "&bsol;", "&colon;", "&tab;", "&newline;", "&setminus;", "&backslash;",
                                  "&smallsetminus;", "&setmn;", "&ssetmn;", "&frasl;"})
        if (find_lower(out, name)) return false;
    for (std::size_t i = out.find("&#"); i != std::string_view::npos; i = out.find("&#", i + 1)) {
        std::size_t k = i + 2;
        const bool hex = k < out.size() && (out[k] == 'x' || out[k] == 'X');
        if (hex) ++k;
        std::uint64_t value = 0;
        bool any = false;
        for (; k < out.size() && (hex ? hex_digit(out[k]) : (out[k] >= '0' && out[k] <= '9')); ++k) {
            any = true;
            // The cap stops a long run of digits from wrapping round to a harmless value. Leading
            // zeros change nothing: "&#0047;" still gives 47, a slash.
            value = std::min<std::uint64_t>(value * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex_value(out[k])), 1u << 30);
        }
        // Tab and line breaks (9, 10, 13) count because a URL reader drops them, which lets them
        // split a scheme or a pair of slashes. No closing semicolon is required.
        if (any && (value == '/' || value == '\\' || value == ':' || value == 9 || value == 10 || value == 13 ||
                    look_alike(static_cast<std::uint32_t>(value))))
            return false;
    }
    static constexpr std::string_view kBlocked = "about:blocked-";
    // Where the last copied path stopped. In "about:blocked-c:/x" the path stops at the second
    // colon, so the drive-letter test below skips that colon.
    std::size_t path_end = std::string_view::npos;
    for (std::size_t i = 0; i < out.size();) {
        if (out.compare(i, kBlocked.size(), kBlocked) == 0) {
            // A rewritten reference: the path behind it was copied with slashes only, and any
            // backslash there is held to the rules below.
            for (i += kBlocked.size(); i < out.size() && out[i] != '\\' && path_byte(static_cast<unsigned char>(out[i])) &&
                                       out.compare(i, kBlocked.size(), kBlocked) != 0;)
                ++i;
            path_end = i;
            continue;
        }
        // A file or script scheme, white space allowed between its letters.
        for (std::string_view scheme : {"file:", "javascript:", "vbscript:"}) {
            std::size_t k = i;
            bool found = true;
            for (std::size_t l = 0; l < scheme.size() && found; ++l) {
                // The first letter must stand at i itself; white space is skipped only between
                // letters, so "java", a line break and "script:" still match.
                if (l > 0)
                    while (k < out.size() && url_space(out[k])) ++k;
                found = k < out.size() && ascii_lower(out[k]) == scheme[l];
                ++k;
            }
            if (found) return false;
        }
        const char c = out[i];
        // A drive letter and a slash, outside a copied path.
        const auto scheme_byte = [](char b) {
            return ascii_letter(b) || (b >= '0' && b <= '9') || b == '+' || b == '-' || b == '.';
        };
        // One letter before the colon is a drive, several are a scheme: "c:/" is refused, while in
        // "http:/" the "t" before the "p" rules a drive out.
        if (c == ':' && i != path_end && i >= 1 && ascii_letter(out[i - 1]) && (i < 2 || !scheme_byte(out[i - 2])) &&
            i + 1 < out.size() && (out[i + 1] == '/' || out[i + 1] == '\\'))
            return false;
        if (c == '/' || c == '\\') {
            const bool web = (i >= 5 && starts_lower(out, i - 5, "http:")) || (i >= 6 && starts_lower(out, i - 6, "https:"));
            std::size_t n = i + 1;
            while (n < out.size() && url_space(out[n])) ++n;
            if (!web && n < out.size() && (out[n] == '/' || out[n] == '\\')) return false;
        }
        if (c == '\\') {
            if (i + 1 >= out.size()) return false;
            const char n = out[i + 1];
            if (hex_digit(n)) {
                std::uint32_t value = 0;
                // Reads a CSS-style escape of up to six hex digits: "\2f" gives 47 and is refused,
                // as is any other escape for an ASCII character.
                for (std::size_t d = i + 1; d < out.size() && d < i + 7 && hex_digit(out[d]); ++d)
                    value = value * 16 + static_cast<std::uint32_t>(hex_value(out[d]));
                if (value <= 0x7F || look_alike(value)) return false;
            } else if (std::string_view(" !\"#$%&'()*+,-.;<=>?@[]^_`{|}~").find(n) == std::string_view::npos) {
                return false;
            }
        }
        ++i;
    }
    return true;
}

// Whether the bytes hold the UTF-8 form of a look-alike, whatever surrounds it.
inline bool bytes_hold_look_alike(std::string_view text) {
    // Searches raw bytes because RTF, unlike markup, is not required to be valid UTF-8 here.
    for (std::string_view form : {"\xE2\x81\x84", "\xE2\x88\x95", "\xE2\x88\x96", "\xE2\xA7\xB5", "\xE2\xA7\xB8",
                                  "\xE2\xA7\xB9", "\xEF\xB9\xA8", "\xEF\xBC\x8F", "\xEF\xBC\xBC"})
        if (text.find(form) != std::string_view::npos) return true;
    return false;
}

// RTF as the filter let it through.
inline bool rtf_is_safe(std::string_view rtf) {
    if (rtf.size() <= 4 || !starts_lower(rtf, 0, "{\\rtf") || rtf.find('\0') != std::string_view::npos ||
        bytes_hold_look_alike(rtf))
        return false;
    // Plain substring matches, so longer control words that begin with a listed one are refused
    // too. The last entries are a literal backslash and the hex escapes for backslash, slash and
    // colon.
    for (std::string_view word : {"\\object", "\\objdata", "\\objemb", "\\objlink", "\\objautlink", "\\objocx",
                                  "\\objclass", "\\field", "\\fldinst", "includepicture", "includetext", "ddeauto",
                                  "\\template", "\\subdocument", "\\filetbl", "\\fontfile", "\\mmdatasource", "\\mmodso",
                                  "pibname", "blipname", "file:", "\\\\", "\\'5c", "\\'2f", "\\'3a"})
        if (find_lower(rtf, word)) return false;
    for (std::size_t i = rtf.find("//"); i != std::string_view::npos; i = rtf.find("//", i + 1))
        if (!((i >= 5 && starts_lower(rtf, i - 5, "http:")) || (i >= 6 && starts_lower(rtf, i - 6, "https:")))) return false;
    for (std::size_t i = 0; i + 2 < rtf.size(); ++i) {
        if (rtf[i] != '\\' || ascii_lower(rtf[i + 1]) != 'u') continue;
        std::size_t k = i + 2;
        const bool negative = rtf[k] == '-';
        if (negative) ++k;
        std::int64_t value = 0;
        std::size_t digits = 0;
        for (; k < rtf.size() && rtf[k] >= '0' && rtf[k] <= '9'; ++k, ++digits)
            if (digits < 7) value = value * 10 + (rtf[k] - '0');
        if (digits == 0) continue;
        // Longer numbers are refused outright, even when padded with zeros, since accumulation
        // stops after seven digits.
        if (digits > 6) return false;
        const auto unit = static_cast<std::uint32_t>((((negative ? -value : value) % 65536) + 65536) % 65536);
        if (unit == '/' || unit == ':' || unit == '\\' || look_alike(unit)) return false;
    }
    return true;
}

}  // namespace velmora::fuzzing
