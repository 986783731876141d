#include "engine/clipboard/bundle/bundle.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include "engine/clipboard/formats.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/core/utf8.hpp"

namespace velmora::clipboard::bundle {

namespace {

constexpr char lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool is_hex(char c) noexcept { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }
constexpr int hex_value(char c) noexcept { return is_digit(c) ? c - '0' : lower(c) - 'a' + 10; }
constexpr bool is_url_space(char c) noexcept { return c == '\t' || c == '\n' || c == '\r'; }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower(c);
    return out;
}

bool equals_lower(std::string_view text, std::string_view lower_pattern) noexcept {
    if (text.size() != lower_pattern.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (lower(text[i]) != lower_pattern[i]) return false;
    return true;
}

// Whether `text` at `at` begins with the lower-case `pattern`, letters in any case.
bool at_ignore_case(std::string_view text, std::size_t at, std::string_view pattern) noexcept {
    return at + pattern.size() <= text.size() && equals_lower(text.substr(at, pattern.size()), pattern);
}

// The value of a run of digits with leading zeros skipped; nothing when it is longer than
// `max_significant` significant digits. `at` moves behind the run.
std::optional<std::uint64_t> digit_run(std::string_view text, std::size_t& at, bool hex, std::size_t max_significant,
                                       std::size_t& significant) {
    const auto digit = [hex](char c) { return hex ? is_hex(c) : is_digit(c); };
    while (at < text.size() && text[at] == '0') ++at;
    std::uint64_t value = 0;
    significant = 0;
    bool too_long = false;
    for (; at < text.size() && digit(text[at]); ++at) {
        if (++significant > max_significant) {
            too_long = true;
            continue;
        }
        value = value * (hex ? 16 : 10) + static_cast<std::uint64_t>(hex_value(text[at]));
    }
    if (too_long) return std::nullopt;
    return value;
}

struct NamedReference {
    std::string_view name;  // with "&" and ";"
    char value;
};
constexpr NamedReference kSeparatorReferences[] = {
    {"&bsol;", '\\'}, {"&sol;", '/'}, {"&colon;", ':'}, {"&tab;", '\t'}, {"&newline;", '\n'}};

// The reference at text[i] (an "&") that a pass decodes: its character and its length.
bool decode_at(std::string_view text, std::size_t i, char& value, std::size_t& length) {
    for (const auto& reference : kSeparatorReferences) {
        if (at_ignore_case(text, i, reference.name)) {
            value = reference.value;
            length = reference.name.size();
            return true;
        }
    }
    if (i + 2 >= text.size() || text[i + 1] != '#') return false;
    std::size_t at = i + 2;
    const bool hex = text[at] == 'x' || text[at] == 'X';
    if (hex) ++at;
    const std::size_t start = at;
    std::size_t significant = 0;
    const auto number = digit_run(text, at, hex, 7, significant);
    if (at == start || !number || significant < 1 || *number < 1 || *number > 127 || *number == '"' ||
        *number == '&' || *number == '\'' || *number == '<' || *number == '>')
        return false;
    if (at < text.size() && text[at] == ';') ++at;
    value = static_cast<char>(*number);
    length = at - i;
    return true;
}

// One pass of `decode_entities` into `out`; false (and `out` untouched) when it changes nothing.
bool decode_pass(std::string_view text, std::string& out) {
    bool changed = false;
    std::size_t copied = 0;  // text before this is in `out`
    for (std::size_t i = text.find('&'); i != std::string_view::npos; i = text.find('&', i)) {
        char value;
        std::size_t length;
        if (!decode_at(text, i, value, length)) {
            ++i;
            continue;
        }
        if (!changed) {
            out.clear();
            out.reserve(text.size());
            changed = true;
        }
        out.append(text.substr(copied, i - copied));
        out.push_back(value);
        i += length;
        copied = i;
    }
    if (changed) out.append(text.substr(copied));
    return changed;
}

constexpr std::string_view kLookAlikeNames[] = {"&setminus;", "&backslash;", "&smallsetminus;",
                                                "&setmn;",    "&ssetmn;",    "&frasl;"};

// Step 6: a numeric reference, in any form, to a slash look-alike.
bool references_look_alike(std::string_view text) {
    for (std::size_t i = text.find("&#"); i != std::string_view::npos; i = text.find("&#", i + 1)) {
        std::size_t at = i + 2;
        const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
        if (hex) ++at;
        const std::size_t start = at;
        std::size_t significant = 0;
        const auto value = digit_run(text, at, hex, hex ? 8 : 10, significant);
        if (at == start || !value || *value > 0xFFFFFFFF) continue;
        const auto c = static_cast<char32_t>(*value);
        if (c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF) && is_slash_look_alike(c)) return true;
    }
    return false;
}

// The lower-case `scheme` (with its colon) at `at`, TAB, LF and CR allowed between its letters, as
// a browser strips them from a URL; the length matched, 0 for none.
std::size_t scheme_at(std::string_view text, std::size_t at, std::string_view scheme) noexcept {
    std::size_t i = at;
    for (std::size_t k = 0; k < scheme.size(); ++k) {
        if (k > 0)
            while (i < text.size() && is_url_space(text[i])) ++i;
        if (i >= text.size() || lower(text[i]) != scheme[k]) return 0;
        ++i;
    }
    return i - at;
}

// Step 8a, and the script schemes that run code where a link is followed.
std::size_t blocked_scheme_at(std::string_view text, std::size_t at) noexcept {
    switch (lower(text[at])) {
        case 'f': return scheme_at(text, at, "file:");
        case 'j': return scheme_at(text, at, "javascript:");
        case 'v': return scheme_at(text, at, "vbscript:");
        default: return 0;
    }
}

constexpr bool is_letter(char c) noexcept { return lower(c) >= 'a' && lower(c) <= 'z'; }
constexpr bool is_scheme_byte(char c) noexcept { return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

constexpr bool is_path_byte(unsigned char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(static_cast<char>(c)) || c >= 0x80 ||
           c == '\\' || c == '/' || c == '.' || c == '-' || c == '_' || c == '$' || c == '%' || c == '@' || c == '~';
}

// Step 8c: what may follow a backslash that is not an escape by hexadecimal code.
constexpr bool is_escapable(char c) noexcept {
    return c == ' ' || std::string_view("!\"#$%&'()*+,-.;<=>?@[]^_`{|}~").find(c) != std::string_view::npos;
}

// Step 3: control bytes other than TAB, LF, FF and CR.
bool holds_control_byte(std::string_view text) noexcept {
    for (unsigned char c : text)
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || c == 0x7F) return true;
    return false;
}

// The bytes at which the output walk has a rule to apply.
constexpr auto kWalkStops = [] {
    std::array<bool, 256> stops{};
    for (unsigned char c : {'f', 'F', 'j', 'J', 'v', 'V', ':', '/', '\\'}) stops[c] = true;
    return stops;
}();

// "blipname" stands for every shape property that names a picture file (pibName is one, fillBlipName
// another). One escaped backslash is refused, not only two in a row: a control word between two of
// them still reads as a UNC path.
constexpr std::string_view kRefusedRtfWords[] = {
    "\\object",  "\\objdata",   "\\objemb",       "\\objlink",     "\\objautlink", "\\objocx",    "\\objclass",
    "\\field",   "\\fldinst",   "includepicture", "includetext",   "ddeauto",      "\\template",  "\\subdocument",
    "\\filetbl", "\\fontfile",  "\\mmdatasource", "\\mmodso",      "pibname",      "blipname",    "file:",       "\\\\",
    "\\'5c",     "\\'2f",       "\\'3a"};

}  // namespace

bool is_slash_look_alike(char32_t c) noexcept {
    switch (c) {
        case 0x2044: case 0x2215: case 0x2216: case 0x29F5: case 0x29F8:
        case 0x29F9: case 0xFE68: case 0xFF0F: case 0xFF3C:
            return true;
        default:
            return false;
    }
}

bool holds_slash_look_alike(std::string_view text) noexcept {
    // Each of the nine is three bytes led by E2 or EF.
    for (std::size_t i = 0; i + 2 < text.size(); ++i) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        if (b0 != 0xE2 && b0 != 0xEF) continue;
        const auto b1 = static_cast<unsigned char>(text[i + 1]), b2 = static_cast<unsigned char>(text[i + 2]);
        if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) continue;
        const char32_t c = (static_cast<char32_t>(b0 & 0x0F) << 12) | (static_cast<char32_t>(b1 & 0x3F) << 6) | (b2 & 0x3F);
        if (is_slash_look_alike(c)) return true;
    }
    return false;
}

bool contains_ignore_case(std::string_view haystack, std::string_view pattern) {
    if (pattern.empty()) return true;
    const char first = pattern[0];
    const bool letter = first >= 'a' && first <= 'z';
    for (std::size_t i = 0; i + pattern.size() <= haystack.size(); ++i) {
        if (!letter) {
            // A first byte without case: let memchr find the candidates.
            const void* hit = std::memchr(haystack.data() + i, first, haystack.size() - pattern.size() + 1 - i);
            if (hit == nullptr) return false;
            i = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack.data());
        } else if (lower(haystack[i]) != first) {
            continue;
        }
        if (equals_lower(haystack.substr(i, pattern.size()), pattern)) return true;
    }
    return false;
}

bool contains_any_ignore_case(std::initializer_list<std::string_view> patterns, std::string_view haystack) {
    return std::any_of(patterns.begin(), patterns.end(),
                       [&](std::string_view pattern) { return contains_ignore_case(haystack, lowered(pattern)); });
}

std::string decode_entities(std::string_view text) {
    std::string out;
    if (!decode_pass(text, out)) return std::string(text);
    return out;
}

namespace {

// The offset of the first ill-formed sequence, or nothing for UTF-8 text.
std::optional<std::size_t> first_ill_formed(std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
        // Runs of ASCII, eight bytes at a time.
        while (at + 8 <= bytes.size()) {
            std::uint64_t word;
            std::memcpy(&word, bytes.data() + at, 8);
            if ((word & 0x8080808080808080ull) != 0) break;
            at += 8;
        }
        if (at >= bytes.size()) break;
        const std::size_t start = at;
        if (utf8::next(bytes, at) == utf8::kIllFormed) return start;
    }
    return std::nullopt;
}

}  // namespace

Result<std::string> record_text(std::string_view bytes) {
    if (const auto bad = first_ill_formed(bytes))
        return fail("Clipboard text is not UTF-8", Error("invalid utf-8 sequence at byte " + std::to_string(*bad)));
    return std::string(bytes);
}

namespace {

constexpr bool is_markup_space(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }
constexpr bool is_tag_name_byte(char c) noexcept {
    return is_letter(c) || is_digit(c) || c == '-' || c == '_' || c == ':' || c == '.';
}

// Elements that run code or load an object or another document where the markup is shown; each is
// removed with its content.
constexpr std::string_view kActiveElements[] = {"script", "object", "embed", "applet", "iframe", "frame", "frameset"};
bool is_active_element(std::string_view name) {
    return std::find(std::begin(kActiveElements), std::end(kActiveElements), name) != std::end(kActiveElements);
}

// Spreadsheet functions that reach outside the workbook: the web, a program, a code library, a link.
constexpr std::string_view kOutsideFunctions[] = {"webservice", "rtd", "call", "register", "register.id",
                                                  "exec", "hyperlink", "image"};

// A tag at `at` (a "<"): whether it closes, its local name in lower case (behind any prefix) and
// where the name ends; nothing when no letter follows.
struct TagHead {
    bool closing = false;
    std::string name;
    std::size_t name_end = 0;
};
std::optional<TagHead> tag_head(std::string_view t, std::size_t at) {
    TagHead head;
    std::size_t i = at + 1;
    if (i < t.size() && t[i] == '/') {
        head.closing = true;
        ++i;
    }
    if (i >= t.size() || !is_letter(t[i])) return std::nullopt;
    const std::size_t start = i;
    while (i < t.size() && is_tag_name_byte(t[i])) ++i;
    std::string_view name = t.substr(start, i - start);
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    head.name = lowered(name);
    head.name_end = i;
    return head;
}

struct Attribute {
    std::size_t begin, end;
    std::string_view name, value;
};

// What separates attributes; a backslash too, which some programs read as a slash.
constexpr bool is_attribute_separator(char c) noexcept { return is_markup_space(c) || c == '/' || c == '\\'; }

// Reads the attributes behind a tag's name up to its ">", calling `each` for every one; answers
// the position behind the ">", the end of the text, or a "<" that starts another tag.
template <class Each>
std::size_t read_attributes(std::string_view t, std::size_t i, Each&& each) {
    while (i < t.size()) {
        while (i < t.size() && is_attribute_separator(t[i])) ++i;
        if (i >= t.size() || t[i] == '<') return i;
        if (t[i] == '>') return i + 1;
        const std::size_t begin = i;
        ++i;  // a name may begin with "="
        while (i < t.size() && !is_attribute_separator(t[i]) && t[i] != '>' && t[i] != '=' && t[i] != '<') ++i;
        const std::string_view name = t.substr(begin, i - begin);
        std::size_t k = i;
        while (k < t.size() && is_markup_space(t[k])) ++k;
        std::string_view value;
        if (k < t.size() && t[k] == '=') {
            ++k;
            while (k < t.size() && is_markup_space(t[k])) ++k;
            if (k < t.size() && (t[k] == '"' || t[k] == '\'')) {
                const std::size_t close = t.find(t[k], k + 1);
                const std::size_t stop = close == std::string_view::npos ? t.size() : close;
                value = t.substr(k + 1, stop - k - 1);
                k = close == std::string_view::npos ? t.size() : close + 1;
            } else {
                const std::size_t start = k;
                while (k < t.size() && !is_markup_space(t[k]) && t[k] != '>' && t[k] != '<') ++k;
                value = t.substr(start, k - start);
            }
            i = k;
        }
        each(Attribute{begin, i, name, value});
    }
    return i;
}

// Whether the text holds what a reader that does not honour quotes would take for a tag.
bool holds_tag(std::string_view t) {
    for (std::size_t at = t.find('<'); at != std::string_view::npos; at = t.find('<', at + 1))
        if (tag_head(t, at)) return true;
    return false;
}

bool formula_reaches_outside(std::string_view formula) {
    // "program|topic!item" asks the pasting side to start a program (DDE).
    if (formula.find('|') != std::string_view::npos) return true;
    const std::string f = lowered(formula);
    for (std::string_view name : kOutsideFunctions) {
        for (std::size_t at = f.find(name); at != std::string::npos; at = f.find(name, at + 1)) {
            if (at > 0 && (is_letter(f[at - 1]) || is_digit(f[at - 1]) || f[at - 1] == '_')) continue;
            std::size_t k = at + name.size();
            while (k < f.size() && is_markup_space(f[k])) ++k;
            if (k < f.size() && f[k] == '(') return true;
        }
    }
    return false;
}

// Event handlers, formulas that reach outside, and values that hold a tag.
bool is_active_attribute(const Attribute& a) {
    std::string_view name = a.name;
    if (const std::size_t colon = name.rfind(':'); colon != std::string_view::npos) name.remove_prefix(colon + 1);
    const std::string local = lowered(name);
    if (local.size() > 2 && local.starts_with("on")) return true;
    if ((local == "formula" || local == "fmla") && formula_reaches_outside(a.value)) return true;
    return holds_tag(a.value);
}

// Where the element whose start tag ends at `from` ends: behind the end tag of its name (the first
// one for raw text, the matching one otherwise), or at the end of the text.
std::size_t element_end(std::string_view t, std::size_t from, const std::string& name) {
    const bool raw_text = name == "script" || name == "iframe";
    int depth = 1;
    for (std::size_t at = t.find('<', from); at != std::string_view::npos; at = t.find('<', at + 1)) {
        const auto head = tag_head(t, at);
        if (!head || head->name != name) continue;
        if (!head->closing) {
            if (!raw_text) ++depth;
            continue;
        }
        if (--depth == 0) return read_attributes(t, head->name_end, [](const Attribute&) {});
    }
    return t.size();
}

// The markup without its active elements and attributes. A removed element leaves one space; an
// active attribute goes with the separators before it and the rest of its tag, and leaves one
// space before the tag's end. So what stood on either side cannot join into a tag, a scheme or a
// double slash, and no rewritten reference is cut in two.
std::string remove_active_markup(std::string_view t) {
    std::string out;
    out.reserve(t.size());
    std::size_t copied = 0;
    for (std::size_t at = t.find('<'); at != std::string_view::npos;) {
        const auto head = tag_head(t, at);
        if (!head) {
            at = t.find('<', at + 1);
            continue;
        }
        out.append(t.substr(copied, at - copied));
        if (is_active_element(head->name)) {
            std::size_t end = read_attributes(t, head->name_end, [](const Attribute&) {});
            const bool empty = head->closing || head->name == "embed" || head->name == "frame";
            if (!empty) end = element_end(t, end, head->name);
            out.push_back(' ');
            copied = end;
        } else {
            std::optional<std::size_t> cut;  // where the first active attribute's separators begin
            const std::size_t end = read_attributes(t, head->name_end, [&](const Attribute& a) {
                if (cut || !is_active_attribute(a)) return;
                std::size_t gap = a.begin;
                while (gap > head->name_end && is_attribute_separator(t[gap - 1])) --gap;
                cut = gap;
            });
            if (!cut) {
                out.append(t.substr(at, end - at));
                copied = end;
            } else {
                out.append(t.substr(at, *cut - at));
                out.push_back(' ');
                // The tag keeps its end, "/>" included.
                std::size_t keep = end;
                if (keep > *cut && t[keep - 1] == '>') --keep;
                if (keep > *cut && keep < t.size() && t[keep] == '>' && t[keep - 1] == '/') --keep;
                out.append(t.substr(keep, end - keep));
                copied = end;
            }
            // A tag cut short by another "<" is closed here, so that nothing after a removed
            // element becomes its attributes.
            if (end < t.size() && t[end - 1] != '>') out.push_back('>');
        }
        at = t.find('<', copied);
    }
    out.append(t.substr(copied));
    return out;
}

}  // namespace

std::optional<std::string> sanitize_markup(std::string_view input) {
    if (input.find('\0') != std::string_view::npos) return std::nullopt;
    // The input is text; bytes that are not UTF-8 cannot be told from what they would display as.
    if (first_ill_formed(input)) return std::nullopt;
    // References are decoded until a pass changes nothing, within four passes.
    std::string text, next;
    std::string_view t = input;
    if (decode_pass(t, text)) {
        bool settled = false;
        for (int pass = 2; pass <= 4 && !settled; ++pass) {
            if (!decode_pass(text, next))
                settled = true;
            else if (pass < 4)
                text.swap(next);
        }
        if (!settled) return std::nullopt;
        t = text;
    }
    if (holds_control_byte(t) || contains_ignore_case(t, "%5c") || holds_slash_look_alike(t) ||
        references_look_alike(t))
        return std::nullopt;
    for (std::size_t amp = t.find('&'); amp != std::string_view::npos; amp = t.find('&', amp + 1))
        for (std::string_view name : kLookAlikeNames)
            if (at_ignore_case(t, amp, name)) return std::nullopt;

    std::string out;
    out.reserve(t.size() + 64);
    std::size_t path_stop = std::string_view::npos;  // where the last path copy ended
    const auto copy_path_bytes = [&](std::size_t& i) {
        for (; i < t.size() && is_path_byte(static_cast<unsigned char>(t[i])); ++i) out.push_back(t[i] == '\\' ? '/' : t[i]);
        path_stop = i;
    };
    // A rewritten reference right behind "<" or "</" would start a tag: a blank keeps it text.
    const auto blocked = [&] {
        if (out.ends_with('<') || out.ends_with("</")) out.push_back(' ');
        out += "about:blocked-";
    };
    const auto copy_path = [&](std::size_t& i) {
        blocked();
        copy_path_bytes(i);
    };
    for (std::size_t i = 0; i < t.size();) {
        // Runs of bytes that no rule looks at are copied at once.
        std::size_t plain = i;
        while (plain < t.size() && !kWalkStops[static_cast<unsigned char>(t[plain])]) ++plain;
        out.append(t.substr(i, plain - i));
        i = plain;
        if (i >= t.size()) break;
        const char c = t[i];
        if (is_letter(c)) {
            if (const std::size_t matched = blocked_scheme_at(t, i)) {
                i += matched;
                copy_path(i);
            } else {
                out.push_back(c);
                ++i;
            }
            continue;
        }
        // A drive letter: "X:" and a slash, the letter not part of a longer scheme or of a copied path.
        if (c == ':') {
            if (i >= 1 && is_letter(t[i - 1]) && (i < 2 || !is_scheme_byte(t[i - 2])) && i != path_stop &&
                i + 1 < t.size() && (t[i + 1] == '/' || t[i + 1] == '\\')) {
                // With a backslash it is a Windows path, refused as every other one is.
                if (t[i + 1] == '\\') return std::nullopt;
                // The letter and the path behind the colon become one rewritten reference.
                const char drive = t[i - 1];
                out.pop_back();
                blocked();
                out.push_back(drive);
                ++i;
                copy_path_bytes(i);
            } else {
                out.push_back(c);
                ++i;
            }
            continue;
        }
        const bool after_web_scheme = (i >= 5 && equals_lower(t.substr(i - 5, 5), "http:")) ||
                                      (i >= 6 && equals_lower(t.substr(i - 6, 6), "https:"));
        if (!after_web_scheme) {
            std::size_t k = i + 1;
            while (k < t.size() && is_url_space(t[k])) ++k;
            if (k < t.size() && (t[k] == '/' || t[k] == '\\')) {
                i = k + 1;
                copy_path(i);
                continue;
            }
        }
        if (c == '\\') {
            if (i + 1 >= t.size()) return std::nullopt;
            const char n = t[i + 1];
            if (is_hex(n)) {
                std::uint32_t value = 0;
                for (std::size_t k = i + 1; k < t.size() && k < i + 7 && is_hex(t[k]); ++k)
                    value = value * 16 + static_cast<std::uint32_t>(hex_value(t[k]));
                if (value <= 0x7F || is_slash_look_alike(value)) return std::nullopt;
            } else if (!is_escapable(n)) {
                return std::nullopt;
            }
        }
        out.push_back(c);
        ++i;
    }
    // Last, on the text as it will be pasted, where a rewrite may have joined or split a tag's parts.
    return remove_active_markup(out);
}

bool is_acceptable_rtf(std::string_view rtf) {
    if (rtf.size() <= 4) return false;
    const std::string low = lowered(rtf);
    const std::string_view l = low;
    if (!l.starts_with("{\\rtf") || l.find('\0') != std::string_view::npos || holds_slash_look_alike(rtf)) return false;
    for (std::string_view word : kRefusedRtfWords)
        if (l.find(word) != std::string_view::npos) return false;
    for (std::size_t at = l.find("//"); at != std::string_view::npos; at = l.find("//", at + 1)) {
        const bool web = (at >= 5 && l.substr(at - 5, 5) == "http:") || (at >= 6 && l.substr(at - 6, 6) == "https:");
        if (!web) return false;
    }
    for (std::size_t at = l.find("\\u"); at != std::string_view::npos; at = l.find("\\u", at + 1)) {
        std::size_t k = at + 2;
        const bool negative = k < l.size() && l[k] == '-';
        if (negative) ++k;
        const std::size_t start = k;
        while (k < l.size() && is_digit(l[k])) ++k;
        if (k == start) continue;
        if (k - start > 6) return false;
        std::int64_t value = 0;
        for (std::size_t d = start; d < k; ++d) value = value * 10 + (l[d] - '0');
        if (negative) value = -value;
        const auto unit = static_cast<char32_t>(((value % 65'536) + 65'536) % 65'536);
        if (unit == '/' || unit == ':' || unit == '\\' || is_slash_look_alike(unit)) return false;
    }
    return true;
}

ClipboardContents filter_contents(ClipboardContents contents) {
    if (contents.text && contents.text->find('\0') != std::string::npos) contents.text.reset();
    if (contents.html) contents.html = sanitize_markup(*contents.html);
    if (contents.rtf && !is_acceptable_rtf(*contents.rtf)) contents.rtf.reset();
    if (contents.spreadsheet) {
        if (contains_ignore_case(*contents.spreadsheet, "<!doctype") || contains_ignore_case(*contents.spreadsheet, "<!entity"))
            contents.spreadsheet.reset();
        else
            contents.spreadsheet = sanitize_markup(*contents.spreadsheet);
    }
    if (contents.picture && !normalize_dib_in_place(*contents.picture)) contents.picture.reset();
    return contents;
}

Result<Bytes> encode(const ClipboardContents& contents) {
    const auto view = [](const std::string& s) {
        return std::string_view(s);
    };
    std::vector<std::pair<std::uint8_t, std::string_view>> records;
    if (contents.text) records.emplace_back(kText, view(*contents.text));
    if (contents.html) records.emplace_back(kHtml, view(*contents.html));
    if (contents.rtf) records.emplace_back(kRtf, view(*contents.rtf));
    if (contents.spreadsheet) records.emplace_back(kSpreadsheet, view(*contents.spreadsheet));
    if (contents.picture)
        records.emplace_back(kPicture, std::string_view(reinterpret_cast<const char*>(contents.picture->data()),
                                                        contents.picture->size()));
    std::uint64_t total = kMagic.size();
    for (const auto& [type, content] : records) total += 5 + content.size();
    if (total > kMaxBundleBytes) return fail("What is on the clipboard is over 64 MB");
    Bytes out(total);
    std::uint8_t* p = out.data();
    std::memcpy(p, kMagic.data(), kMagic.size());
    p += kMagic.size();
    for (const auto& [type, content] : records) {
        *p = type;
        put_le<std::uint32_t>(p + 1, static_cast<std::uint32_t>(content.size()));
        if (!content.empty()) std::memcpy(p + 5, content.data(), content.size());
        p += 5 + content.size();
    }
    return out;
}

Result<ClipboardContents> decode(const Bytes& bytes) {
    if (bytes.size() < kMagic.size() || bytes.size() > kMaxBundleBytes ||
        std::memcmp(bytes.data(), kMagic.data(), kMagic.size()) != 0)
        return fail("Not a Velmora clipboard");
    ClipboardContents contents;
    for (std::size_t at = kMagic.size(); at < bytes.size();) {
        const std::size_t left = bytes.size() - at;
        if (left < 5) return fail("Truncated clipboard");
        const std::uint8_t type = bytes[at];
        const auto length = get_le<std::uint32_t>(bytes.data() + at + 1);
        if (length > left - 5) return fail("Truncated clipboard");
        const std::uint8_t* content = bytes.data() + at + 5;
        at += 5 + length;
        if (type < kText || type > kPicture) continue;
        if (type == kPicture) {
            if (contents.picture) return fail("A clipboard format appears twice");
            contents.picture.emplace(content, content + length);
            continue;
        }
        auto text = record_text(std::string_view(reinterpret_cast<const char*>(content), length));
        if (!text) return fail(std::move(text.error()));
        std::optional<std::string>& field = type == kText ? contents.text
                                            : type == kHtml ? contents.html
                                            : type == kRtf  ? contents.rtf
                                                            : contents.spreadsheet;
        if (field) return fail("A clipboard format appears twice");
        field = std::move(*text);
    }
    contents = filter_contents(std::move(contents));
    if (contents.empty()) return fail("Nothing on that clipboard can be pasted here");
    return contents;
}

std::string file_name(std::uint64_t seconds, std::uint32_t sequence) {
    return "Velmora clipboard " + std::to_string(seconds) + "-" + std::to_string(sequence) + ".vlclip";
}

}  // namespace velmora::clipboard::bundle
