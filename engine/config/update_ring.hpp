#pragma once
// The update ring chosen for this PC: the REG_SZ "UpdateRing" (at most 64
// bytes) under HKLM\SOFTWARE\Velmora, or else under the former product's key,
// naming "lab" in any letter case once trimmed; no ring otherwise. A value
// that is not valid UTF-16 counts as missing.

#include <optional>
#include <string>

#include "engine/config/machine_settings.hpp"

namespace velmora::config {

inline constexpr std::string_view kUpdateRingKeys[] = {"SOFTWARE\\Velmora", "SOFTWARE\\Olvenar"};
inline constexpr std::string_view kUpdateRingValue = "UpdateRing";
inline constexpr std::size_t kMaxUpdateRingBytes = 64;

// "lab", or nothing.
std::optional<std::string> update_ring(const MachineSettings& settings);

}  // namespace velmora::config
