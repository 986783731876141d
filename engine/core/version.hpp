#pragma once
// The release both programs belong to.

#include <string_view>

namespace velmora {

inline constexpr std::string_view kProductVersion = "0.49.4";

}  // namespace velmora
