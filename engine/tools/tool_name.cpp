#include "engine/tools/tool_name.hpp"

namespace velmora::tools {

std::vector<std::string_view> tool_names(std::uint32_t mask) {
    std::vector<std::string_view> names;
    for (std::size_t bit = 0; bit < kToolNames.size(); ++bit) {
        if ((mask >> bit & 1u) != 0) names.push_back(kToolNames[bit]);
    }
    return names;
}

}  // namespace velmora::tools
