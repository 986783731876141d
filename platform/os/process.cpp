#include "platform/os/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

#include "engine/core/fd.hpp"

namespace velmora::os {
namespace {

template <class T>
bool read_number(std::string_view field, T& out) {
    const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
    return ec == std::errc() && end == field.data() + field.size();
}

bool is_separator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next field separated by blanks or tabs, moving `at` past it.
std::string_view next_field(std::string_view text, std::size_t& at) {
    while (at < text.size() && is_separator(text[at])) ++at;
    const std::size_t from = at;
    while (at < text.size() && !is_separator(text[at])) ++at;
    return text.substr(from, at - from);
}

std::optional<ProcStat> read_stat(std::uint32_t pid) {
    auto line = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    if (!line) return std::nullopt;
    return parse_proc_stat(*line);
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
    const auto open = line.find('(');
    const auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    ProcStat out;
    out.command = std::string(line.substr(open + 1, close - open - 1));
    std::size_t at = close + 1;
    // Field 3 is the state, 4 the parent, 9 the flags, 14 and 15 the user and system times,
    // 22 the start time.
    for (int n = 3; n <= 22; ++n) {
        const std::string_view field = next_field(line, at);
        if (field.empty()) return std::nullopt;
        bool ok = true;
        switch (n) {
            case 3: out.state = field[0]; break;
            case 4: ok = read_number(field, out.parent); break;
            case 9: ok = read_number(field, out.flags); break;
            case 14: ok = read_number(field, out.user_ticks); break;
            case 15: ok = read_number(field, out.system_ticks); break;
            case 22: ok = read_number(field, out.start_ticks); break;
            default: break;
        }
        if (!ok) return std::nullopt;
    }
    return out;
}

ProcStatus parse_proc_status(std::string_view text) {
    ProcStatus out;
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string_view::npos) line_end = text.size();
        const std::string_view line = text.substr(line_start, line_end - line_start);
        line_start = line_end + 1;
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string_view key = line.substr(0, colon);
        std::size_t at = colon + 1;
        const std::string_view first = next_field(line, at);
        if (key == "Uid") {
            std::uint32_t uid = 0;
            if (read_number(first, uid)) out.real_uid = uid;
        } else if (key == "VmRSS") {
            std::uint64_t kib = 0;
            if (read_number(first, kib) && kib <= UINT64_MAX / 1024 && next_field(line, at) == "kB") {
                out.resident_bytes = kib * 1024;
            }
        }
    }
    return out;
}

std::optional<std::string> read_proc_file(const std::string& path) {
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    constexpr std::size_t kLimit = 64 * 1024;
    std::string out;
    char buffer[4096];
    while (out.size() < kLimit) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    if (out.size() > kLimit) out.resize(kLimit);
    return out;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    auto stat = read_stat(pid);
    if (!stat || stat->state == 'Z' || stat->state == 'X') return std::nullopt;
    return stat->start_ticks;
}

std::optional<std::uint64_t> process_creation_time(std::uint32_t pid) {
    auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    return stat->start_ticks;
}

Result<std::vector<std::uint32_t>> process_ids() {
    const std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
    if (!proc) return fail(Error::platform("Cannot list the processes", errno));
    std::vector<std::uint32_t> out;
    while (const dirent* entry = ::readdir(proc.get())) {
        std::uint32_t pid = 0;
        if (read_number(std::string_view(entry->d_name), pid)) out.push_back(pid);
    }
    return out;
}

std::optional<ProcessImage> process_image(std::uint32_t pid) {
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof target || target[0] != '/') return std::nullopt;
    std::string_view path(target, static_cast<std::size_t>(n));
    // The kernel marks a program file that was removed or replaced since the start.
    constexpr std::string_view kRemoved = " (deleted)";
    const bool replaced = path.ends_with(kRemoved);
    if (replaced) path.remove_suffix(kRemoved.size());
    return ProcessImage{std::filesystem::path(path), replaced};
}

std::optional<std::string> process_image_name(std::uint32_t pid) {
    if (auto image = process_image(pid)) {
        std::string name = image->path.filename().string();
        if (!name.empty()) return name;
    }
    auto stat = read_stat(pid);
    if (!stat) return std::nullopt;
    return std::move(stat->command);
}

bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> created) {
    if (pid == 0 || pid > 0x7fffffffu) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return false;
    const auto stat = read_stat(pid);
    if (!stat) return true;  // exists but cannot be read: assume it runs
    if (stat->state == 'Z' || stat->state == 'X') return false;
    return !created || stat->start_ticks == *created;
}

ProcessWatch::ProcessWatch(std::uint32_t pid, std::optional<std::uint64_t> created) : pid_(pid), created_(created) {
    if (pid == 0 || pid > 0x7fffffffu) {
        gone_ = true;
        return;
    }
    fd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0U)));
    if (!fd_) {
        gone_ = errno == ESRCH;
        return;
    }
    // Held now; the id must still have named the process meant when the descriptor was taken.
    if (created) {
        const auto stat = read_stat(pid);
        gone_ = !stat || stat->start_ticks != *created;
    }
}

bool ProcessWatch::ended() const {
    if (gone_) return true;
    if (!fd_) return !process_is_running(pid_, created_);
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

}  // namespace velmora::os
