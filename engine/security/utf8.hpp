#pragma once
// Unicode scalar values of UTF-8 text, for the character counts and character
// classes that grant display names, passwords and product names are held to.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::security::utf8 {

// What `next` gives for a byte that does not start a well-formed sequence.
inline constexpr char32_t kIllFormed = 0xFFFFFFFF;

// The scalar value at text[at], moving `at` past it. An ill-formed sequence
// (overlong, surrogate, past U+10FFFF, cut short) gives kIllFormed and moves
// one byte.
char32_t next(std::string_view text, std::size_t& at) noexcept;

// Counts the scalar values into `scalars`; false when the text is not UTF-8.
bool count(std::string_view text, std::size_t& scalars) noexcept;

// U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text with each ill-formed sequence replaced by U+FFFD.
std::string sanitized(std::string_view text);

}  // namespace velmora::security::utf8
