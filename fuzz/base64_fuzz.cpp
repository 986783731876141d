// The base64 decoder on arbitrary text: no crash, and only canonical text
// decodes (so encoding what it decoded gives the text back).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/core/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto bytes = velmora::base64::decode(text);
    if (bytes && velmora::base64::encode(*bytes) != text) std::abort();
    return 0;
}
