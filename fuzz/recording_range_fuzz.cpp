// The recording scheme's Range reader on random headers and file sizes: no crash, and an answer
// that is a piece names bytes the file holds, in order.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "desktop/recording/player.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using velmora::desktop::recordings::RangeAsked;
    if (size < 9) return 0;
    std::uint64_t total = 0;
    std::memcpy(&total, data, sizeof total);
    // Small sizes and the edges of 64 bits both matter: the first byte picks which.
    if (data[8] % 2 == 0) total %= 4096;
    const std::string_view header(reinterpret_cast<const char*>(data + 9), size - 9);
    const RangeAsked asked = velmora::desktop::recordings::read_range(header, total);
    if (asked.kind == RangeAsked::Kind::piece && !(asked.start <= asked.last && asked.last < total)) std::abort();
    if (asked.kind != RangeAsked::Kind::piece && (asked.start != 0 || asked.last != 0)) std::abort();
    // No header is the whole file.
    if (velmora::desktop::recordings::read_range(std::nullopt, total).kind != RangeAsked::Kind::ignored) std::abort();
    return 0;
}
