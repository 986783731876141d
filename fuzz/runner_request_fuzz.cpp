// The command runner's request reader on random bytes: no crash, and a request it reads and
// accepts writes back as a text that reads as the same request.

#include <cstdint>
#include <cstdlib>
#include <span>

#include "host/commands/runner_pipe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::commands;
    auto request = parse_helper_request(std::span(data, size));
    if (!request || !validate_helper_request(*request)) return 0;
    const std::string text = helper_request_json(*request);
    auto again = parse_helper_request(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    if (!again || !(*again == *request)) std::abort();
    return 0;
}
