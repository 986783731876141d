#include "engine/transport/path_segment.hpp"

namespace velmora::transport {

Result<std::string> path_segment(std::string_view id) {
    if (id.empty()) return fail("Invalid request ID in a request path");
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(id.size());
    for (const char ch : id) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
            c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kDigits[c >> 4]);
            out.push_back(kDigits[c & 0xF]);
        }
    }
    return out;
}

}  // namespace velmora::transport
