#pragma once
// The start of a text by its characters, for fields that keep at most so many.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::utf8 {

// The first `keep` characters of the text, each ill-formed sequence one U+FFFD.
std::string first_characters(std::string_view text, std::size_t keep);

}  // namespace velmora::utf8
