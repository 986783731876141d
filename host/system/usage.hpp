#pragma once
// The usage answer every program of the System folder gives to "--help", "-h" or "/?" alone.

#include <cstdio>
#include <string_view>
#include <vector>

namespace velmora::system_folder {

// Prints `usage` when `args` ask for it; whether they did.
inline bool shown_usage(const std::vector<std::string_view>& args, const char* usage) {
    if (args.size() != 1 || (args[0] != "--help" && args[0] != "-h" && args[0] != "/?")) return false;
    std::fputs(usage, stdout);
    return true;
}

}  // namespace velmora::system_folder
