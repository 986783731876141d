#pragma once
// Small text builders for test tables.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::testing_support {

// `s` written `n` times.
inline std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    out.reserve(s.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace velmora::testing_support
