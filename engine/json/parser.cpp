/*
 * Reads JSON text by recursive descent over text_, with i_ as the one reading point that the
 * Parser methods share and move forward. The container steps array_next and object_next_key stop
 * in front of the next item or the closing bracket, and the caller then reads the item or steps
 * over the bracket, as skip_value shows. Failure travels as a plain false: record keeps the first
 * error, and callers return at once. Strings come out as views, either into the text or into a
 * scratch buffer. The free functions beside the parser word the messages and turn numbers and
 * strings into readable text.
 */
#include "engine/json/parser.hpp"

#include "engine/core/hex.hpp"
#include "engine/core/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::json {
namespace {

constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";

// Takes an int rather than a char so that the -1 which marks the end of the text is simply not a
// digit.
bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }

// Number of bytes from `p` before the first byte that needs a closer look
// inside a string: a quote, a backslash, a control character or a non-ASCII byte.
std::size_t scan_plain(const char* p, const char* end) noexcept {
    // Kept as the start of the run, since p moves and the result is a distance.
    const char* s = p;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // Only whole blocks of 16 are loaded, so nothing past `end` is read. The byte loop below takes
    // the remainder, or the whole run where SSE2 is absent.
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // A signed compare below 0x20 also catches every byte from 0x80.
        const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                         _mm_cmplt_epi8(v, space));
        // One bit per byte, the lowest bit for the first byte. For a block starting `abc"` the
        // lowest set bit is bit 3, so the count of trailing zeros adds 3 to the distance already
        // covered.
        const int mask = _mm_movemask_epi8(hit);
        if (mask != 0) return static_cast<std::size_t>(p - s) + static_cast<std::size_t>(__builtin_ctz(mask));
        p += 16;
    }
#endif
    while (p < end) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p;
    }
    return static_cast<std::size_t>(p - s);
}

// Length of the well-formed UTF-8 sequence at `p` (a byte >= 0x80), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) noexcept {
    const unsigned char c = p[0];
    // The bound is tested before the byte is read, so a sequence cut off by the end of the input
    // counts as malformed.
    auto cont = [&](std::size_t k) { return k < avail && (p[k] & 0xC0) == 0x80; };
    // 0xC0 and 0xC1 are left out because they could only encode values below 0x80, which must be
    // written as one byte.
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        // The second byte is read directly below, before cont could check its bound.
        if (avail < 2) return 0;
        const unsigned char c1 = p[1];
        if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
        if (c == 0xED && c1 > 0x9F) return 0;  // surrogate
        return cont(1) && cont(2) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 2) return 0;
        const unsigned char c1 = p[1];
        if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
        if (c == 0xF4 && c1 > 0x8F) return 0;  // past U+10FFFF
        return cont(1) && cont(2) && cont(3) ? 4 : 0;
    }
    // Reached by a continuation byte with no lead, by 0xC0 and 0xC1, and by 0xF5 and above.
    return 0;
}

// Characters a message shows as an escape rather than as themselves:
// controls, invisible format characters and combining marks.
bool shown_escaped(std::uint32_t cp) {
    // The private use range U+E000 to U+F8FF and the noncharacters U+FFFE and U+FFFF are escaped
    // as well. describe_string handles quote, backslash, newline, return, tab and zero before it
    // asks here.
    return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x300 && cp <= 0x36F) ||
           cp == 0x61C || cp == 0x180E || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
           (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) ||
           (cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFFFE || cp == 0xFFFF;
}

}  // namespace

std::string Error::text() const {
    if (line == 0) return message;
    return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Alternates between skipping ASCII in words and checking one multi-byte sequence. Empty input is
// valid.
bool is_utf8(std::string_view s) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        // Runs of ASCII, eight bytes at a time.
        std::uint64_t word;
        while (s.size() - i >= 8 && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ull) == 0)) i += 8;
        if (i == s.size()) break;
        // An ASCII byte gets here when its word also holds a non-ASCII byte or when fewer than
        // eight bytes are left. Stepping over it keeps the precondition of utf8_sequence, which
        // expects a byte from 0x80 up.
        if (p[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t n = utf8_sequence(p + i, s.size() - i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// The kind decides which of u, i and f may be read, because parse_float and finish_integer fill in
// only the matching one.
std::string describe(const Number& n) {
    switch (n.kind) {
        case Number::Kind::Unsigned: return "integer `" + std::to_string(n.u) + "`";
        case Number::Kind::Signed: return "integer `" + std::to_string(n.i) + "`";
        case Number::Kind::Float: break;
    }
    return "floating point `" + format_float(n.f) + "`";
}

// Walks the string by code point, so that escaping is decided on whole characters and not on their
// bytes. Malformed input is accepted and shown with replacement marks.
std::string describe_string(std::string_view s) {
    std::string out = "string \"";
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint32_t cp = p[i];
        std::size_t len = 1;
        if (cp >= 0x80) {
            len = utf8_sequence(p + i, s.size() - i);
            if (len == 0) {
                // One mark per bad byte, then the walk resumes at the very next byte, so a valid
                // character after it is still shown.
                out += "\\u{fffd}";
                ++i;
                continue;
            }
            // The lead byte gives its low bits, and each continuation byte adds six. For C3 A9,
            // 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 is 0xE9.
            cp = len == 2 ? (cp & 0x1F) : len == 3 ? (cp & 0x0F) : (cp & 0x07);
            for (std::size_t k = 1; k < len; ++k) cp = cp << 6 | (p[i + k] & 0x3F);
        }
        switch (cp) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0: out += "\\0"; break;
            default:
                if (shown_escaped(cp)) {
                    char buf[16];
                    auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
                    out += "\\u{";
                    out.append(buf, r.ptr);
                    out += "}";
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += "\"";
    return out;
}

// Takes the shortest digits that read back to the same double, then places the decimal point
// itself. A finite result always has a point or an exponent, so it can't be mistaken for an
// integer.
std::string format_float(double v) {
    if (!std::isfinite(v)) return std::isnan(v) ? "NaN" : (v < 0 ? "-inf" : "inf");
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    // Splits the scientific form into bare digits and exponent: 1.5e+00 gives digits "15" and
    // exp10 0.
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = 0;
    // from_chars accepts a minus sign but not a plus, so a plus has to be stepped over.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // value = 0.digits × 10^kk
    // k is the number of zeros needed after the digits to reach the point. It is negative when the
    // point falls inside or before them.
    const int k = kk - length;
    // Whole numbers: 100 has digits "1", kk 3 and k 2, giving 100.0. The limit of 16 makes 1e15
    // print in full, while 1e16 has kk 17 and falls through to the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        // The point falls inside the digits: 1.5 has kk 1, so one digit goes before it.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // Small fractions: 0.001 has kk -2, so two zeros come before the digit. At 1e-6 kk is -5,
        // and the exponent form takes over.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        // The point now stands after the first digit, not before it, so the exponent is one less
        // than kk.
        out += std::to_string(kk - 1);
    }
    return out;
}

namespace {
// For "null" and "a string" with the invalid type lead this gives `invalid type: null, expected a
// string`.
std::string found_expected(std::string_view lead, std::string_view found, std::string_view expected) {
    std::string s(lead);
    s += found;
    s += ", expected ";
    s += expected;
    return s;
}
}  // namespace

std::string invalid_type_text(std::string_view found, std::string_view expected) {
    return found_expected("invalid type: ", found, expected);
}

std::string invalid_value_text(std::string_view found, std::string_view expected) {
    return found_expected("invalid value: ", found, expected);
}

std::string invalid_length_text(std::size_t length, std::string_view expected) {
    std::string s = "invalid length " + std::to_string(length) + ", expected ";
    s += expected;
    return s;
}

namespace {

std::string unknown_name_text(std::string_view what, std::string_view found, const std::string_view* names,
                              std::size_t count) {
    std::string s = "unknown ";
    s += what;
    s += " `";
    s += found;
    // names is not read when count is 0, and the plural is made by adding an s to `what`.
    if (count == 0) return s + "`, there are no " + std::string(what) + "s";
    s += "`, expected ";
    if (count == 1) return s + "`" + std::string(names[0]) + "`";
    if (count == 2) return s + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    s += "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i != 0) s += ", ";
        s += '`';
        s += names[i];
        s += '`';
    }
    return s;
}

}  // namespace

std::string unknown_variant_text(std::string_view found, const std::string_view* names, std::size_t count) {
    return unknown_name_text("variant", found, names, count);
}

std::string unknown_field_text(std::string_view found, const std::string_view* names, std::size_t count) {
    return unknown_name_text("field", found, names, count);
}

std::string with_elements(std::string_view expecting, std::size_t count) {
    return std::string(expecting) + " with " + std::to_string(count) + (count == 1 ? " element" : " elements");
}

std::string elements_in_sequence(std::size_t count) {
    return std::to_string(count) + (count == 1 ? " element in sequence" : " elements in sequence");
}

// Always returns false so that callers can fail and return in one statement. Line and column are
// worked out from the text only here, which spares the parser from counting lines as it reads. The
// column counts bytes since the last newline.
bool Parser::record(std::string message, std::size_t at, bool with_position) {
    // The first error wins, so a later failure can't replace the original cause.
    if (failed_) return false;
    failed_ = true;
    error_.message = std::move(message);
    if (with_position) {
        const std::string_view before = text_.substr(0, std::min(at, text_.size()));
        error_.line = 1 + static_cast<std::uint32_t>(std::count(before.begin(), before.end(), '\n'));
        const std::size_t nl = before.rfind('\n');
        error_.column = static_cast<std::uint32_t>(nl == std::string_view::npos ? before.size() : before.size() - nl - 1);
    }
    return false;
}

// For a byte already stepped over: i_ is then just past it, which makes the column count from 1.
bool Parser::fail(std::string message) { return record(std::move(message), i_, true); }
bool Parser::fail_peek(std::string message) {
    // For a byte still unread: the extra 1 gives the column it would have after being consumed.
    // The minimum keeps the position within the text at its end.
    return record(std::move(message), std::min(i_ + 1, text_.size()), true);
}
// For well-formed input of the wrong kind. The position is kept only when the source is text.
bool Parser::fail_value(std::string message) { return record(std::move(message), i_, source_ == Source::Text); }
bool Parser::fail_limit(std::string message) { return record(std::move(message), i_, false); }

bool Parser::enter() {
    // Lowered before the test, so a count of 3 lets two nested containers open and refuses the
    // third. This bounds the recursion of skip_value.
    if (--depth_left_ == 0) return fail_peek("recursion limit exceeded");
    return true;
}

// The caller has already consumed the first letter. What follows the word is not checked here: in
// `[nullx]` the x is met by array_next.
bool Parser::parse_ident(std::string_view rest) {
    for (char want : rest) {
        if (i_ >= text_.size()) return fail(std::string(kEofValue));
        if (text_[i_++] != want) return fail("expected ident");
    }
    return true;
}

bool Parser::decode_hex4(std::uint16_t& out) {
    if (text_.size() - i_ < 4) {
        i_ = text_.size();
        return fail(std::string(kEofString));
    }
    std::uint16_t v = 0;
    bool good = true;
    for (int k = 0; k < 4; ++k) {
        const int d = hex::digit_value(text_[i_ + static_cast<std::size_t>(k)]);
        // A bad digit doesn't stop the loop, so the reading point ends after all four characters
        // and the error position is the same whichever one was wrong.
        if (d < 0) good = false;
        v = static_cast<std::uint16_t>(v << 4 | (d & 0xF));
    }
    i_ += 4;
    if (!good) return fail("invalid escape");
    out = v;
    return true;
}

bool Parser::parse_escape(std::string& scratch) {
    if (i_ >= text_.size()) return fail(std::string(kEofString));
    const char c = text_[i_++];
    switch (c) {
        case '"': scratch.push_back('"'); return true;
        case '\\': scratch.push_back('\\'); return true;
        case '/': scratch.push_back('/'); return true;
        case 'b': scratch.push_back('\b'); return true;
        case 'f': scratch.push_back('\f'); return true;
        case 'n': scratch.push_back('\n'); return true;
        case 'r': scratch.push_back('\r'); return true;
        case 't': scratch.push_back('\t'); return true;
        case 'u': break;
        default: return fail("invalid escape");
    }
    std::uint16_t n1 = 0;
    if (!decode_hex4(n1)) return false;
    // A trailing surrogate can't come first, so it is refused before the test below lets other
    // non-surrogates through.
    if (n1 >= 0xDC00 && n1 <= 0xDFFF) return fail("lone leading surrogate in hex escape");
    if (n1 < 0xD800 || n1 > 0xDBFF) {
        utf8::append_scalar(scratch, n1);
        return true;
    }
    // A leading surrogate must be followed by a trailing one.
    for (char want : {'\\', 'u'}) {
        if (i_ >= text_.size()) return fail(std::string(kEofString));
        if (text_[i_++] != want) return fail("unexpected end of hex escape");
    }
    std::uint16_t n2 = 0;
    if (!decode_hex4(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return fail("lone leading surrogate in hex escape");
    utf8::append_scalar(scratch, (static_cast<std::uint32_t>(n1 - 0xD800) << 10 | (n2 - 0xDC00)) + 0x10000);
    return true;
}

// Without escapes `out` views the text itself and nothing is copied. With escapes it views
// `scratch`, so it holds only until that buffer is next changed.
bool Parser::parse_string(std::string_view& out, std::string& scratch) {
    ++i_;  // the opening quote
    const char* base = text_.data();
    const std::size_t n = text_.size();
    std::size_t start = i_;
    bool escaped = false;
    bool bad_utf8 = false;
    for (;;) {
        i_ += scan_plain(base + i_, base + n);
        if (i_ >= n) {
            i_ = n;
            return fail(std::string(kEofString));
        }
        const unsigned char c = static_cast<unsigned char>(base[i_]);
        if (c == '"') {
            if (escaped) {
                scratch.append(base + start, i_ - start);
                out = scratch;
            } else {
                out = text_.substr(start, i_ - start);
            }
            ++i_;
            // Like the rest of the text, a bad byte is reported once the string is whole.
            if (bad_utf8) return fail("invalid unicode code point");
            return true;
        }
        if (c == '\\') {
            if (!escaped) {
                scratch.clear();
                escaped = true;
            }
            // Copies the plain run before the backslash. `start` then moves past the escape, so
            // `a\nb` builds up as a, a newline, and b at the closing quote.
            scratch.append(base + start, i_ - start);
            ++i_;
            if (!parse_escape(scratch)) return false;
            start = i_;
            continue;
        }
        if (c < 0x20) {
            ++i_;
            return fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        const std::size_t len = utf8_sequence(reinterpret_cast<const unsigned char*>(base + i_), n - i_);
        if (len == 0) {
            // Reading goes on after a bad byte, so a missing closing quote, a bad escape or a
            // control character later in the string is reported instead of it.
            bad_utf8 = true;
            ++i_;
        } else {
            i_ += len;
        }
    }
}

bool Parser::parse_float(std::size_t start, Number& out) {
    // The text from `start` to the reading point was checked as a number already.
    char small[64];
    std::string big;
    const std::size_t len = i_ - start;
    const char* z;
    // strtod needs a terminating zero, which a view into the text doesn't promise. Up to 63
    // characters fit here with that zero, and longer numbers use the heap.
    if (len < sizeof small) {
        std::memcpy(small, text_.data() + start, len);
        small[len] = '\0';
        z = small;
    } else {
        big.assign(text_.data() + start, len);
        z = big.c_str();
    }
    const double v = std::strtod(z, nullptr);
    // 1e999 becomes infinite and fails, while a tiny number such as 1e-999 passes.
    if (std::isinf(v)) return fail("number out of range");
    out.kind = Number::Kind::Float;
    out.f = v;
    return true;
}

bool Parser::finish_integer(bool positive, std::uint64_t significand, Number& out) {
    if (positive) {
        out.kind = Number::Kind::Unsigned;
        // The full unsigned 64-bit range is kept exactly.
        out.u = significand;
    } else if (significand == 0 || significand > (std::uint64_t{1} << 63)) {
        // "-0" and integers below the signed range read as floats, as in other readers.
        out.kind = Number::Kind::Float;
        out.f = -static_cast<double>(significand);
    } else {
        out.kind = Number::Kind::Signed;
        // The subtraction wraps in unsigned arithmetic, which also covers a magnitude of 2^63,
        // whose positive value has no signed form.
        out.i = static_cast<std::int64_t>(0 - significand);
    }
    return true;
}

bool Parser::parse_number(Number& out) {
    const std::size_t start = i_;
    bool positive = true;
    if (peek() == '-') {
        ++i_;
        positive = false;
    }
    if (i_ >= text_.size()) return fail(std::string(kEofValue));
    const char first = text_[i_++];
    std::uint64_t significand = 0;
    bool overflow = false;
    if (first == '0') {
        // A leading zero must stand alone, so `01` fails while `0`, `0.5` and `0e1` go on.
        if (is_digit(peek())) return fail_peek("invalid number");
    } else if (first >= '1' && first <= '9') {
        significand = static_cast<std::uint64_t>(first - '0');
        while (is_digit(peek())) {
            const auto d = static_cast<std::uint64_t>(text_[i_] - '0');
            // Tests before multiplying, so the product can't wrap. With 1844674407370955161 read
            // so far, a next digit of 5 still fits and gives the largest unsigned value, while 6
            // overflows.
            if (!overflow && significand > (UINT64_MAX - d) / 10) overflow = true;
            if (!overflow) significand = significand * 10 + d;
            // Digits are still consumed after an overflow, because parse_float needs the reading
            // point at the end of the number.
            ++i_;
        }
    } else {
        return fail("invalid number");
    }

    bool is_float = overflow;
    if (peek() == '.') {
        is_float = true;
        ++i_;
        if (!is_digit(peek())) {
            if (i_ >= text_.size()) return fail_peek(std::string(kEofValue));
            return fail_peek("invalid number");
        }
        while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
        is_float = true;
        ++i_;
        if (peek() == '+' || peek() == '-') ++i_;
        if (i_ >= text_.size()) return fail(std::string(kEofValue));
        // The digit is consumed by the test itself, hence fail and not fail_peek.
        if (!is_digit(text_[i_++])) return fail("invalid number");
        while (is_digit(peek())) ++i_;
    }
    if (is_float) return parse_float(start, out);
    return finish_integer(positive, significand, out);
}

// Checks a value as strictly as a real read and drops the result, so a bad escape or an
// out-of-range number fails here too.
bool Parser::skip_value() {
    const int c = peek_ws();
    switch (c) {
        case -1: return fail_peek(std::string(kEofValue));
        case 'n': ++i_; return parse_ident("ull");
        case 't': ++i_; return parse_ident("rue");
        case 'f': ++i_; return parse_ident("alse");
        case '"': {
            std::string_view s;
            return parse_string(s, scratch_);
        }
        case '[': {
            if (!enter()) return false;
            ++i_;
            bool first = true;
            for (;;) {
                bool has = false;
                if (!array_next(first, has)) return false;
                if (!has) break;
                if (!skip_value()) return false;
            }
            ++i_;  // ']'
            leave();
            return true;
        }
        case '{': {
            if (!enter()) return false;
            ++i_;
            bool first = true;
            for (;;) {
                bool has = false;
                std::string_view key;
                // Key and value share scratch_, which is fine because the key is never looked at
                // after this call.
                if (!object_next_key(first, has, key, scratch_)) return false;
                if (!has) break;
                if (!object_colon() || !skip_value()) return false;
            }
            ++i_;  // '}'
            leave();
            return true;
        }
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                return parse_number(n);
            }
            return fail_peek("expected value");
    }
}

// Returns false on every path. Scalars are read in full first, so a syntax error inside one is
// reported in place of the type mismatch. Containers are only named, not entered.
bool Parser::invalid_type(std::string_view expected) {
    const int c = peek_ws();
    std::string found;
    switch (c) {
        case 'n':
            ++i_;
            if (!parse_ident("ull")) return false;
            found = "null";
            break;
        case 't':
            ++i_;
            if (!parse_ident("rue")) return false;
            found = "boolean `true`";
            break;
        case 'f':
            ++i_;
            if (!parse_ident("alse")) return false;
            found = "boolean `false`";
            break;
        case '"': {
            std::string_view s;
            if (!parse_string(s, scratch_)) return false;
            found = describe_string(s);
            break;
        }
        case '[': found = "sequence"; break;
        case '{': found = "map"; break;
        default:
            if (c == '-' || is_digit(c)) {
                Number n;
                if (!parse_number(n)) return false;
                found = describe(n);
                break;
            }
            return fail_peek("expected value");
    }
    return fail_value(invalid_type_text(found, expected));
}

// Leaves a closing brace unread for the caller and sets `has` to false. Otherwise it consumes the
// comma if one is due, and the key.
bool Parser::object_next_key(bool& first, bool& has, std::string_view& key, std::string& scratch) {
    int c = peek_ws();
    if (c == '}') {
        has = false;
        return true;
    }
    if (c == -1) return fail_peek("EOF while parsing an object");
    if (c == ',' && !first) {
        ++i_;
        c = peek_ws();
    } else if (first) {
        first = false;
    } else {
        return fail_peek("expected `,` or `}`");
    }
    if (c == '"') {
        has = true;
        return parse_string(key, scratch);
    }
    // Only reachable after a comma, since a brace without one has returned above.
    if (c == '}') return fail_peek("trailing comma");
    if (c == -1) return fail_peek(std::string(kEofValue));
    return fail_peek("key must be a string");
}

bool Parser::object_colon() {
    const int c = peek_ws();
    if (c == ':') {
        ++i_;
        return true;
    }
    if (c == -1) return fail_peek("EOF while parsing an object");
    return fail_peek("expected `:`");
}

// Consumes the brace, unlike object_next_key.
bool Parser::object_end() {
    const int c = peek_ws();
    if (c == '}') {
        ++i_;
        return true;
    }
    if (c == ',') return fail_peek("trailing comma");
    if (c == -1) return fail_peek("EOF while parsing an object");
    return fail_peek("trailing characters");
}

bool Parser::array_next(bool& first, bool& has) {
    const int c = peek_ws();
    if (c == -1) return fail_peek("EOF while parsing a list");
    if (c == ']') {
        has = false;
        return true;
    }
    // No comma is due before the first element. In `[,1]` the comma is therefore left for the
    // value reader to refuse.
    if (first) {
        first = false;
        has = true;
        return true;
    }
    if (c != ',') return fail_peek("expected `,` or `]`");
    ++i_;
    const int d = peek_ws();
    if (d == ']') return fail_peek("trailing comma");
    if (d == -1) return fail_peek(std::string(kEofValue));
    has = true;
    return true;
}

bool Parser::array_end() {
    const int c = peek_ws();
    if (c == ']') {
        ++i_;
        return true;
    }
    if (c == ',') {
        // Looks past the comma to choose the message: `,]` is a trailing comma, while `,2]` means
        // more elements than were wanted.
        ++i_;
        if (peek_ws() == ']') return fail_peek("trailing comma");
        return fail_peek("trailing characters");
    }
    if (c == -1) return fail_peek("EOF while parsing a list");
    return fail_peek("trailing characters");
}

bool Parser::end() {
    if (peek_ws() != -1) return fail_peek("trailing characters");
    return true;
}

}  // namespace velmora::json
