#pragma once
// Header values taken as text: only tabs and visible ASCII (a space among them). A value with
// anything else counts as no value at all.

#include <string_view>

namespace velmora::desktop::runtime {

inline bool is_header_text(std::string_view value) {
    for (const unsigned char c : value)
        if ((c < 32 || c > 126) && c != '\t') return false;
    return true;
}

}  // namespace velmora::desktop::runtime
