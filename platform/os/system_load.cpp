#include "platform/os/system_load.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace velmora::os {

SystemLoad sample_system_load(std::optional<LoadSample>& previous, const std::filesystem::path& proc) {
    SystemLoad load;
    std::ifstream stat(proc / "stat");
    std::string line;
    if (std::getline(stat, line) && line.rfind("cpu ", 0) == 0) {
        std::istringstream fields(line.substr(4));
        std::uint64_t value = 0, total = 0, idle = 0;
        // user nice system idle iowait irq softirq steal: idle and iowait are not busy.
        for (int i = 0; i < 8 && fields >> value; ++i) {
            total = value > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                              : total + value;
            if (i == 3 || i == 4) idle += value;
        }
        const LoadSample now{idle, total};
        // A figure only when both counters went forward and idle grew no more than the whole.
        if (previous && now.total >= previous->total && now.idle >= previous->idle && now.total != previous->total &&
            now.total - previous->total >= now.idle - previous->idle) {
            const std::uint64_t all = now.total - previous->total;
            const std::uint64_t busy = all - (now.idle - previous->idle);
            const double percent = std::round(static_cast<double>(busy) * 100.0 / static_cast<double>(all));
            load.cpu_percent = static_cast<std::uint8_t>(std::clamp(percent, 0.0, 255.0));
        }
        if (total > 0) previous = now;
    }
    std::ifstream meminfo(proc / "meminfo");
    std::optional<std::uint64_t> total_kb, available_kb;
    while (std::getline(meminfo, line)) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kb = 0;
        if (!(fields >> key >> kb)) continue;
        if (key == "MemTotal:") total_kb = kb;
        if (key == "MemAvailable:") available_kb = kb;
    }
    if (total_kb) {
        load.memory_total_bytes = *total_kb * 1024;
        if (available_kb) load.memory_used_bytes = *available_kb <= *total_kb ? (*total_kb - *available_kb) * 1024 : 0;
    }
    return load;
}

}  // namespace velmora::os
