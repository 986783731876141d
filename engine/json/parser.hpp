#pragma once
// The strict JSON text reader shared by every record of the system.
//
// It reads UTF-8 JSON in one pass without building a tree, and reports the
// first fault with the same texts and places whichever record is being read:
// syntax faults name the line and column where reading stopped; faults of a
// value's kind or range name what was found and what was wanted.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::json {

// A reading fault: the message and, when known, the place in the text
// (line counted from 1, column = bytes since the start of that line).
struct Error {
    std::string message;
    std::uint32_t line = 0;  // 0: no place
    std::uint32_t column = 0;

    bool has_position() const noexcept { return line != 0; }
    // "message at line L column C", or the message alone.
    std::string text() const;
    velmora::Error to_error() const { return velmora::Error(text()); }
    friend bool operator==(const Error&, const Error&) = default;
};

// Where values come from. `Text`: straight from the text, so faults of a value
// carry the place where reading stopped. `Held`: from members that were
// already read and checked once and are now read again as a record (the
// members of a tagged union); their faults carry no place, and a few shapes
// read as held values do (too many elements, enumeration forms).
enum class Source : std::uint8_t { Text, Held };

struct Number {
    enum class Kind : std::uint8_t { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    friend bool operator==(const Number& a, const Number& b) noexcept {
        if (a.kind != b.kind) return false;
        switch (a.kind) {
            case Kind::Unsigned: return a.u == b.u;
            case Kind::Signed: return a.i == b.i;
            case Kind::Float: return a.f == b.f;
        }
        return false;
    }
};

// "integer `5`", "integer `-5`", "floating point `1.5`".
std::string describe(const Number& n);
// `string "a\"b"`: the text quoted and escaped for a message.
std::string describe_string(std::string_view s);
// The shortest text that reads back as `v`, always with a fraction or an
// exponent ("30.0", "0.001", "1e21"); what JSON writers print for floats.
std::string format_float(double v);
// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or values
// past U+10FFFF).
bool is_utf8(std::string_view s) noexcept;

// Texts of value faults.
std::string invalid_type_text(std::string_view found, std::string_view expected);
std::string invalid_value_text(std::string_view found, std::string_view expected);
std::string invalid_length_text(std::size_t length, std::string_view expected);
// "unknown variant `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", "`a`").
std::string unknown_variant_text(std::string_view found, const std::string_view* names, std::size_t count);
// "unknown field `x`, expected one of `a`, `b`, `c`" (or "`a` or `b`", "`a`").
std::string unknown_field_text(std::string_view found, const std::string_view* names, std::size_t count);
// "struct X with N elements" / "… with 1 element".
std::string with_elements(std::string_view expecting, std::size_t count);
// "N elements in sequence" / "1 element in sequence".
std::string elements_in_sequence(std::size_t count);

class Parser {
public:
    // Arrays and objects nested 128 deep are refused; 127 are read.
    static constexpr int kDepthLimit = 128;

    explicit Parser(std::string_view text, Source source = Source::Text) noexcept
        : text_(text), source_(source) {}

    std::string_view text() const noexcept { return text_; }
    Source source() const noexcept { return source_; }
    std::size_t index() const noexcept { return i_; }
    void seek(std::size_t index) noexcept { i_ = index; }

    bool ok() const noexcept { return !failed_; }
    const Error& error() const noexcept { return error_; }

    // Fault recorders. The first fault wins; all return false so callers can
    // `return p.fail…(…)`.
    // A fault of the text at the reading point (after the last byte read).
    bool fail(std::string message);
    // A fault of the text at the next byte.
    bool fail_peek(std::string message);
    // A fault of a value: the reading point when reading text, no place for held values.
    bool fail_value(std::string message);
    // A limit of the reader's own, not a fault of the text: never a place.
    bool fail_limit(std::string message);

    // Skips white space; the next byte, or -1 at the end of the text.
    int peek_ws() noexcept {
        while (i_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[i_]);
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
            ++i_;
        }
        return -1;
    }
    int peek() const noexcept { return i_ < text_.size() ? static_cast<unsigned char>(text_[i_]) : -1; }
    void bump() noexcept { ++i_; }

    // Before an opening bracket at the reading point (not yet read): counts one
    // level of nesting and refuses the one past the limit.
    bool enter();
    void leave() noexcept { ++depth_left_; }

    // After a value's first letter: the rest of "true", "false" or "null".
    bool parse_ident(std::string_view rest);
    // At an opening quote (not yet read). `out` refers into the text when the
    // string holds no escapes, else into `scratch`.
    bool parse_string(std::string_view& out, std::string& scratch);
    // At '-' or a digit.
    bool parse_number(Number& out);
    // One value of any kind, checked as thoroughly as if it were read.
    bool skip_value();
    // "invalid type: <what is at the reading point>, expected <expected>".
    bool invalid_type(std::string_view expected);

    // Object walking, after its '{' was read. `has` tells whether a member
    // follows; its name is in `key` and the reading point is before ':'.
    bool object_next_key(bool& first, bool& has, std::string_view& key, std::string& scratch);
    bool object_colon();
    // At the end of an object whose members were all read: reads the '}'.
    bool object_end();
    // Array walking, after its '[' was read. `has` tells whether an element follows.
    bool array_next(bool& first, bool& has);
    // At the end of an array whose elements were all wanted: reads the ']'.
    bool array_end();
    // Only white space may remain.
    bool end();

private:
    bool parse_escape(std::string& scratch);
    bool decode_hex4(std::uint16_t& out);
    bool finish_integer(bool positive, std::uint64_t significand, Number& out);
    bool parse_float(std::size_t start, Number& out);
    bool record(std::string message, std::size_t at, bool with_position);

    std::string_view text_;
    std::size_t i_ = 0;
    int depth_left_ = kDepthLimit;
    Source source_;
    bool failed_ = false;
    Error error_;
    std::string scratch_;
};

}  // namespace velmora::json
