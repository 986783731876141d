#include "platform/os/computer_name.hpp"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "engine/json/json.hpp"

namespace velmora::os {

std::string computer_name(std::string_view fallback) {
    if (const char* name = std::getenv("COMPUTERNAME"); name != nullptr && json::is_utf8(name)) return name;
    char buffer[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buffer, sizeof buffer - 1) == 0 && buffer[0] != '\0' && json::is_utf8(buffer)) return buffer;
    return std::string(fallback);
}

}  // namespace velmora::os
