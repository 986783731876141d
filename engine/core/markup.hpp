#pragma once
// Text put into an XML document, as an element's text or a value in double quotes.

#include <string>
#include <string_view>

namespace velmora::markup {

// `text` with "&", "<", ">" and the double quote written as entities; the apostrophe is kept.
inline std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace velmora::markup
