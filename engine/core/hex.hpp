#pragma once
// Lower-case hexadecimal text of bytes, and its strict reverse.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::hex {

std::string encode(std::span<const std::uint8_t> bytes);
inline std::string encode(std::string_view bytes) {
    return encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}
// Upper- or lower-case digits, even length; nothing on any other input.
std::optional<std::vector<std::uint8_t>> decode(std::string_view text);
// The value of one hexadecimal digit (either case), or -1.
int digit_value(char c) noexcept;
// True when `text` is exactly `digits` lower-case hexadecimal digits.
bool is_lower_hex(std::string_view text, std::size_t digits);

}  // namespace velmora::hex
