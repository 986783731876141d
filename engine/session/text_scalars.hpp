#pragma once
// Walking a text one Unicode scalar value at a time, for the cleaning rules of
// texts that quote outside data. A byte that does not start a well-formed
// UTF-8 sequence counts as one character, U+FFFD.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora::session {

inline constexpr std::uint32_t kReplacementCharacter = 0xFFFD;

struct Scalar {
    std::uint32_t code = 0;
    std::size_t length = 1;  // bytes of the text it takes up
    bool well_formed = true;
};

// The scalar at byte `i` (below the text's size).
Scalar next_scalar(std::string_view text, std::size_t i) noexcept;

// U+0000-U+001F and U+007F-U+009F.
constexpr bool is_control(std::uint32_t code) noexcept { return code < 0x20 || (code >= 0x7F && code <= 0x9F); }

// Appends the scalar's bytes, or U+FFFD for a malformed byte.
void append_scalar(std::string& out, std::string_view text, std::size_t at, const Scalar& s);

}  // namespace velmora::session
