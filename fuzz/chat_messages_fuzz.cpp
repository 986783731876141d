// Chat messages from a snapshot that arrived as JSON: no crash, the same
// answer twice, and what is read writes back and reads again equal.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/chat/hub.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto first = chat::read_messages(input);
    auto second = chat::read_messages(input);
    if (first.has_value() != second.has_value()) std::abort();
    if (!first) return first.error().message().empty() ? (std::abort(), 0) : 0;
    auto back = chat::read_messages(json::to_text(*first));
    if (!back || !(*back == *first)) std::abort();
    return 0;
}
