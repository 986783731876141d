// The command reader on arbitrary bytes: no crash, no leak, bounded memory,
// the same answer twice, its two ways of reading agreeing, and every command
// it accepts writing and reading back equal, in the same text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/session/command.hpp"
#include "engine/session/command_passes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::session;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The single pass, when it decides, agrees with the two passes that give every fault.
    if (auto one = detail::read_in_one_pass(input)) {
        auto two = detail::read_in_two_passes(input);
        if (!two || !(*two == *one)) std::abort();
    }
    auto first = parse_command(data, size);
    auto second = parse_command(data, size);
    if (first.has_value() != second.has_value()) std::abort();
    if (!first) {
        if (first.error().message().empty() || first.error().message() != second.error().message()) std::abort();
        return 0;
    }
    if (!(*first == *second)) std::abort();
    auto text = serialize_command(*first);
    if (!text || !text->starts_with("{\"type\":\"")) std::abort();
    // The written form spells out member names and defaults that an array
    // form or an omission left out, so it may outgrow the limit by that much.
    if (text->size() > kCommandLimit) {
        if (text->size() > size + 512 || parse_command(*text).error().message() != "Command too large") std::abort();
        return 0;
    }
    auto back = parse_command(*text);
    if (!back || !(*back == *first)) std::abort();
    auto again = serialize_command(*back);
    if (!again || *again != *text) std::abort();
    return 0;
}
