#pragma once
// Unicode scalar values of UTF-8 text: the one walk behind every character
// count and character class that outside texts are held to (display names,
// audit texts, participant names, chat, file names, passwords, product names).
// The JSON reader keeps its own validator for the hot path.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// What `next` gives for a byte that does not start a well-formed sequence.
inline constexpr char32_t kIllFormed = 0xFFFFFFFF;
// U+FFFD, written in place of an ill-formed byte.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The scalar value at text[at] (at below the size), moving `at` past it. An
// ill-formed sequence (a stray or invalid byte, overlong, surrogate, past
// U+10FFFF, cut short) gives kIllFormed and moves one byte.
char32_t next(std::string_view text, std::size_t& at) noexcept;

// Counts the scalar values into `scalars`; false when the text is not UTF-8.
bool count(std::string_view text, std::size_t& scalars) noexcept;

// U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control(char32_t c) noexcept { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }
// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// Appends the scalar `c` that `next` read from `bytes`: the bytes as they are,
// or U+FFFD for an ill-formed one.
inline void append(std::string& out, std::string_view bytes, char32_t c) {
    if (c == kIllFormed)
        out += kReplacement;
    else
        out += bytes;
}

// Appends the UTF-8 form of the scalar value `c` (below U+110000, no surrogate).
void append_scalar(std::string& out, char32_t c);

// The text with each ill-formed sequence replaced by U+FFFD.
std::string sanitized(std::string_view text);

}  // namespace velmora::utf8
