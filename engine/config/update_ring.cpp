#include "engine/config/update_ring.hpp"

namespace velmora::config {
namespace {

bool names_lab(std::u16string_view text) {
    if (text.size() != 3) return false;
    for (std::size_t i = 0; i < 3; ++i) {
        const char16_t c = text[i];
        if (c > 0x7f || static_cast<char>(c | 0x20) != "lab"[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> update_ring(const MachineSettings& settings) {
    for (std::string_view key : kUpdateRingKeys) {
        auto text = settings.read_text(key, kUpdateRingValue, kMaxUpdateRingBytes);
        if (!text) continue;
        return names_lab(*text) ? std::optional<std::string>("lab") : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velmora::config
