#pragma once
// Text stored as UTF-16LE bytes (registry values, the system's report files).

#include <string>
#include <string_view>

namespace velmora::utf8 {

// UTF-16LE bytes as text: an odd last byte is dropped and unpaired
// surrogates become U+FFFD.
std::string utf16le_text(std::string_view bytes);

}  // namespace velmora::utf8
