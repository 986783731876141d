#pragma once
// Text broken into lines between words, for the windows that paint their own text.

#include <functional>
#include <string>
#include <vector>

namespace velmora::platform::x11 {

// The lines of `text`, each paragraph (line of `text`) broken between words so that a line is
// at most `width` wide as `measure` says; a word wider than that stands alone on its line.
std::vector<std::string> wrap_text(const std::string& text, int width,
                                   const std::function<int(const std::string&)>& measure);

}  // namespace velmora::platform::x11
