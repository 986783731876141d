#pragma once
// The PC's power supply from the kernel's power_supply class: whether it runs
// on mains and the battery's charge, where the kernel knows them.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora::platform {

struct PowerSupplyStatus {
    std::optional<bool> on_mains;  // none with neither a mains supply nor a battery that says
    std::optional<std::uint8_t> battery_percent;  // the first battery's capacity, 0 to 100
};

// `root` is the class folder ("/sys/class/power_supply" on a real PC; tests give a fixture).
PowerSupplyStatus read_power_supply(const std::filesystem::path& root = "/sys/class/power_supply");

}  // namespace velmora::platform
