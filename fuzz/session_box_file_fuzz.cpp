// The session box's saved corner as read from "session-box.json": no crash, the same answer
// twice, and an accepted file writes back to a text that reads as the same corner.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/windows/placement.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::desktop;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto first = session_box::read_placement_file(input);
    if (first != session_box::read_placement_file(input)) std::abort();
    if (!first) return 0;
    if (size >= 4096) std::abort();
    if (session_box::read_placement_file(session_box::placement_to_json(*first)) != first) std::abort();
    return 0;
}
