// The registry hive reader on arbitrary bytes: a damaged hive is refused
// whole, and any hive it accepts writes back byte for byte.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/registry/hive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    auto hive = registry::read_hive(input);
    if (!hive) return 0;
    if (registry::write_hive(*hive) != input) std::abort();
    return 0;
}
