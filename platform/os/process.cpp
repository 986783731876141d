#include "platform/os/process.hpp"

#include <signal.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace velmora::os {
namespace {

struct StatLine {
    char state = '?';
    std::uint64_t start = 0;
};

// The command name in parentheses may hold spaces and ")": fields are counted after the last ")".
std::optional<StatLine> read_stat(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(line.substr(close + 1));
    StatLine out;
    std::string field;
    // Field 3 is the state; field 22 the start time.
    for (int n = 3; n <= 22 && fields >> field; ++n) {
        if (n == 3) out.state = field.empty() ? '?' : field[0];
        if (n == 22) {
            const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out.start);
            if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
            return out;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto stat = read_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return stat->start;
}

bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> created) {
    if (pid == 0 || pid > 0x7fffffffu) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    const auto stat = read_stat(pid);
    if (!stat) return true;  // exists but cannot be read: assume it runs
    if (stat->state == 'Z' || stat->state == 'X') return false;
    return !created || stat->start == *created;
}

}  // namespace velmora::os
