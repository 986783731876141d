// The Trash record reader on any text: no crash, and a deletion time it gives is after 1970.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "host/manage/cleanup.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto when = velmora::manage::trash_deletion_time(text); when && *when < 116444736000000000ULL) std::abort();
    return 0;
}
