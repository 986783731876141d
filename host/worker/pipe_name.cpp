#include "host/worker/pipe_name.hpp"

#include "engine/core/hex.hpp"

namespace velmora::worker {

std::string pipe_name_suffix(std::span<const std::uint8_t> bytes) { return hex::encode(bytes); }

Status check_pipe_base_name(std::string_view name) {
    bool fine = name.size() >= kPipePrefix.size() && name.substr(0, kPipePrefix.size()) == kPipePrefix;
    for (const char c : name)
        fine = fine && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-');
    if (!fine) return fail("Invalid pipe name");
    return {};
}

}  // namespace velmora::worker
