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
// Characters that change how the text around them reads without being seen:
// direction embeddings, overrides and isolates (U+202A-U+202E, U+2066-U+2069),
// zero-width spaces, joiners and direction marks (U+200B-U+200F), the word
// joiner (U+2060) and the byte order mark (U+FEFF). A name shown to a person
// holds none of them, so that it cannot read as another name.
constexpr bool is_hidden_format(char32_t c) noexcept {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
           (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}
// The Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;
// The text without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

// The lower-case form of a character by Unicode's simple case mapping.
char32_t to_lower(char32_t c) noexcept;
// The text with every character lower-cased (ill-formed bytes become U+FFFD).
std::string lowered(std::string_view text);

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

// The first `keep` characters that are not control characters (ill-formed
// bytes become U+FFFD).
std::string without_controls(std::string_view text, std::size_t keep = static_cast<std::size_t>(-1));

}  // namespace velmora::utf8
