#include "engine/config/update_ring.hpp"

#include <cstring>

namespace velmora::config {
namespace {

// Whether UTF-16LE text (trailing NULs allowed) is "lab" in any letter case.
bool names_lab(std::string_view data) {
    while (data.size() >= 2 && data[data.size() - 2] == '\0' && data.back() == '\0') data.remove_suffix(2);
    if (data.size() != 6) return false;
    static constexpr char kLab[] = "lab";
    for (std::size_t i = 0; i < 3; ++i) {
        const char c = data[2 * i];
        if (data[2 * i + 1] != '\0' || (c | 0x20) != kLab[i]) return false;
    }
    return true;
}

}  // namespace

std::optional<std::uint32_t> read_dword(const MachineSettings& settings, std::string_view key, std::string_view name) {
    auto value = settings.read(key, name, 4);
    if (!value || value->type != kDwordValue || value->data.size() != 4) return std::nullopt;
    const auto* b = reinterpret_cast<const unsigned char*>(value->data.data());
    return std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 | std::uint32_t{b[3]} << 24;
}

std::optional<std::string> update_ring(const MachineSettings& settings) {
    for (std::string_view key : kUpdateRingKeys) {
        auto value = settings.read(key, kUpdateRingValue, kMaxUpdateRingBytes);
        if (!value || value->type != kTextValue) continue;
        return names_lab(value->data) ? std::optional<std::string>("lab") : std::nullopt;
    }
    return std::nullopt;
}

}  // namespace velmora::config
