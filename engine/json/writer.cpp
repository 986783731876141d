/*
 * Builds compact JSON text by appending to one string. Every value and key calls `separate()`
 * first, and `need_comma_` carries the state between calls: openings and keys clear it, closings
 * set it. Nothing here checks that calls are balanced or that keys and values alternate, so the
 * caller must keep that order.
 */
#include "engine/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "engine/json/parser.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace velmora::json {
namespace {

// Number of bytes from `i` that are written as they are: all but a quote, a
// backslash and the controls below 0x20.
std::size_t plain_run(std::string_view v, std::size_t i) noexcept {
    const std::size_t start = i;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    // `i` must not exceed the size, or this unsigned difference would wrap. The last bytes, fewer
    // than 16, go to the loop below.
    while (v.size() - i >= 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data() + i));
        // b >= 0x20 unsigned exactly when max(b, 0x20) == b.
        const __m128i printable = _mm_cmpeq_epi8(_mm_max_epu8(b, space), b);
        const __m128i special = _mm_or_si128(_mm_cmpeq_epi8(b, quote), _mm_cmpeq_epi8(b, backslash));
        // Bit k of the mask is set when byte k needs an escape. For a block starting `ab"` the
        // lowest set bit is 2, so two more plain bytes are counted.
        const int mask = _mm_movemask_epi8(_mm_or_si128(special, _mm_xor_si128(printable, _mm_set1_epi8(-1))));
        if (mask != 0) return i - start + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        i += 16;
    }
#endif
    for (; i < v.size(); ++i) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 could be negative and pass for
        // controls.
        const unsigned char c = static_cast<unsigned char>(v[i]);
        if (c < 0x20 || c == '"' || c == '\\') break;
    }
    return i - start;
}

}  // namespace

// Copies plain runs whole and escapes the bytes between them; `start` is the first byte not yet
// copied. For `a"b` it appends `a`, then the escaped quote, sets `start` to 2 and appends `b`
// after the loop.
void append_quoted(std::string& out, std::string_view v) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t i = 0;; ++i) {
        i += plain_run(v, i);
        if (i >= v.size()) break;
        const unsigned char c = static_cast<unsigned char>(v[i]);
        out.append(v.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kHex[c >> 4]);
                out.push_back(kHex[c & 0xF]);
        }
    }
    out.append(v.data() + start, v.size() - start);
    out.push_back('"');
}

void Writer::null() {
    separate();
    out_ += "null";
}

void Writer::boolean(bool v) {
    separate();
    out_ += v ? "true" : "false";
}

void Writer::unsigned_integer(std::uint64_t v) {
    separate();
    // The longest 64-bit integer takes 20 characters, sign included, so `to_chars` cannot run out
    // of room.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::signed_integer(std::int64_t v) {
    separate();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::float_number(double v) {
    separate();
    // JSON has no form for NaN or infinity, so these read back as null, not as numbers.
    if (!std::isfinite(v)) {
        out_ += "null";
        return;
    }
    out_ += format_float(v);
}

void Writer::string(std::string_view v) {
    separate();
    append_quoted(out_, v);
}

// The text goes in unchecked and unescaped, so it must be one complete JSON value.
void Writer::raw(std::string_view json) {
    separate();
    out_ += json;
}

void Writer::begin_object() {
    separate();
    out_.push_back('{');
    need_comma_ = false;
}

void Writer::key(std::string_view name) {
    separate();
    append_quoted(out_, name);
    out_.push_back(':');
    // The value belongs right after the colon, with no comma between.
    need_comma_ = false;
}

void Writer::end_object() {
    out_.push_back('}');
    // One flag serves any depth: after a close, the enclosing container holds at least this
    // element, so its next one needs a comma.
    need_comma_ = true;
}

void Writer::begin_array() {
    separate();
    out_.push_back('[');
    need_comma_ = false;
}

void Writer::end_array() {
    out_.push_back(']');
    need_comma_ = true;
}

}  // namespace velmora::json
