// The /proc stat and status readers on any text: no crash, and a stat line they accept has
// its command name inside the text.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/os/process.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto stat = os::parse_proc_stat(text)) {
        if (stat->command.size() > text.size() || text.find(stat->command) == std::string_view::npos) std::abort();
    }
    const os::ProcStatus status = os::parse_proc_status(text);
    if (status.resident_bytes && *status.resident_bytes % 1024 != 0) std::abort();
    return 0;
}
