#pragma once
// The PC's load as the heartbeat reports it: processor use since the previous
// sample, from /proc/stat, and physical memory, from /proc/meminfo.

#include <cstdint>
#include <filesystem>
#include <optional>

namespace velmora::os {

// The processor's counters at one sample, in ticks: idle (with iowait) and all.
struct LoadSample {
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
};

struct SystemLoad {
    std::optional<std::uint8_t> cpu_percent;  // since the previous sample, rounded half away from zero
    std::optional<std::uint64_t> memory_used_bytes;
    std::optional<std::uint64_t> memory_total_bytes;
};

// Updates `previous` with this sample; the first sample has no processor use.
SystemLoad sample_system_load(std::optional<LoadSample>& previous, const std::filesystem::path& proc = "/proc");

}  // namespace velmora::os
