#include "platform/power/battery.hpp"

#include <charconv>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

namespace velmora::platform {
namespace {

std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

}  // namespace

PowerSupplyStatus read_power_supply(const std::filesystem::path& root) {
    PowerSupplyStatus out;
    std::error_code ec;
    std::set<std::filesystem::path> supplies;  // sorted, so "the first battery" is the same every time
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        supplies.insert(it->path());
    bool mains_seen = false;
    bool mains_online = false;
    bool discharging = false;
    for (const auto& supply : supplies) {
        const auto type = first_line(supply / "type");
        if (!type) continue;
        if (*type == "Mains" || *type == "USB") {
            const auto online = first_line(supply / "online");
            if (!online) continue;
            mains_seen = true;
            mains_online = mains_online || *online == "1";
        } else if (*type == "Battery") {
            if (first_line(supply / "status") == "Discharging") discharging = true;
            if (out.battery_percent) continue;
            const auto capacity = first_line(supply / "capacity");
            unsigned value = 0;
            if (capacity && !capacity->empty()) {
                const auto [end, err] = std::from_chars(capacity->data(), capacity->data() + capacity->size(), value);
                if (err == std::errc{} && end == capacity->data() + capacity->size() && value <= 100)
                    out.battery_percent = static_cast<std::uint8_t>(value);
            }
        }
    }
    if (mains_seen)
        out.on_mains = mains_online;
    else if (discharging)
        out.on_mains = false;
    return out;
}

}  // namespace velmora::platform
