#include "host/manage/processes.hpp"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <thread>

#include "engine/commands/tool_arguments.hpp"
#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "platform/os/account.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/os/process.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::manage {
namespace {

namespace fs = std::filesystem;

constexpr auto kWindow = std::chrono::milliseconds(500);
constexpr int kEndWaitMs = 5000;
// FILETIME counts from 1601; the Unix epoch is this many seconds later.
constexpr std::uint64_t kEpochDifference = 11644473600ULL;

std::string proc_path(std::uint32_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

std::uint64_t ticks_per_second() {
    static const std::uint64_t ticks = [] {
        const long t = ::sysconf(_SC_CLK_TCK);
        return t > 0 ? static_cast<std::uint64_t>(t) : 100;
    }();
    return ticks;
}

std::optional<std::uint64_t> boot_seconds() {
    auto stat = os::read_proc_file("/proc/stat");
    if (!stat) return std::nullopt;
    const auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    std::uint64_t out = 0;
    const char* from = stat->data() + at + 7;
    const auto [end, ec] = std::from_chars(from, stat->data() + stat->size(), out);
    if (ec != std::errc() || end == from) return std::nullopt;
    return out;
}

std::optional<std::string> filetime_text(const os::ProcStat& stat, std::optional<std::uint64_t> boot) {
    if (!boot) return std::nullopt;
    const std::uint64_t tps = ticks_per_second();
    const std::uint64_t value = (*boot + kEpochDifference) * 10'000'000ULL + stat.start_ticks / tps * 10'000'000ULL +
                                stat.start_ticks % tps * 10'000'000ULL / tps;
    return std::to_string(value);
}

// Processor time in 100 ns units.
std::uint64_t cpu_time(const os::ProcStat& stat) {
    return (stat.user_ticks + stat.system_ticks) * (10'000'000ULL / ticks_per_second());
}

// A pidfd stands for a Windows process handle: the process it names cannot be
// replaced by another that takes its pid.
Fd open_process(std::uint32_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool has_exited(const Fd& process, int timeout_ms) {
    pollfd p{process.get(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
}

// Reads a /proc file of the process held by `process`; nothing once it has
// ended, since its pid may belong to another process by then.
std::optional<std::string> read_held(const Fd& process, std::uint32_t pid, const char* file) {
    auto text = os::read_proc_file(proc_path(pid, file));
    if (!text || has_exited(process, 0)) return std::nullopt;
    return text;
}

std::optional<os::ProcStat> stat_of(const Fd& process, std::uint32_t pid) {
    auto line = read_held(process, pid, "stat");
    if (!line) return std::nullopt;
    return os::parse_proc_stat(*line);
}

// The image's path, as QueryFullProcessImageNameW gives it.
Result<fs::path> image_path(std::uint32_t pid) {
    std::error_code ec;
    fs::path path = fs::read_symlink(proc_path(pid, "exe"), ec);
    if (ec) return fail(Error::platform("Windows could not read the program of the process", ec.value()));
    return path;
}

std::string image_name(std::uint32_t pid, const os::ProcStat& stat) {
    auto path = image_path(pid);
    if (path && !path->filename().empty()) return utf8::sanitized(path->filename().string());
    return utf8::sanitized(stat.command);
}

// Processes in no logind session are the services' session 0.
class SessionNumbers {
public:
    SessionNumbers() {
        os::LogindSessionProvider provider;
        if (auto all = provider.sessions()) {
            for (const os::SessionRecord& r : *all) ids_.emplace(r.name, r.id);
        }
    }
    std::optional<std::uint32_t> of(std::uint32_t pid) const {
        char* raw = nullptr;
        const int rc = ::sd_pid_get_session(static_cast<pid_t>(pid), &raw);
        if (rc == -ENODATA || rc == -ENXIO) return 0;
        if (rc < 0 || raw == nullptr) return std::nullopt;
        const std::string name(raw);
        std::free(raw);
        const auto it = ids_.find(name);
        if (it == ids_.end()) return std::nullopt;
        return it->second;
    }

private:
    std::map<std::string, std::uint32_t> ids_;
};

// The account name of a uid, looked up once per SID in one listing.
class AccountNames {
public:
    std::optional<std::string> of(std::uint32_t uid) {
        const std::string sid = os::account_sid(uid);
        if (auto it = names_.find(sid); it != names_.end()) return it->second;
        std::optional<std::string> name;
        passwd entry{};
        passwd* found = nullptr;
        std::vector<char> buffer(16384);
        if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
            found->pw_name != nullptr) {
            name = display_text(utf8::sanitized(found->pw_name), 256);
        }
        names_.emplace(sid, name);
        return name;
    }

private:
    std::map<std::string, std::optional<std::string>> names_;
};

struct FirstPass {
    Fd process;
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::string name;
    std::optional<std::string> start_time;
    std::optional<std::uint64_t> first_sample;
};

json::Value optional_value(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(); }

}  // namespace

std::optional<std::string> process_start_time(std::uint32_t pid) {
    auto line = os::read_proc_file(proc_path(pid, "stat"));
    if (!line) return std::nullopt;
    auto stat = os::parse_proc_stat(*line);
    if (!stat) return std::nullopt;
    return filetime_text(*stat, boot_seconds());
}

Result<std::vector<json::Value>> collect_processes() {
    std::error_code ec;
    fs::directory_iterator it("/proc", ec);
    if (ec) return fail(Error::platform("Cannot list the processes", ec.value()));
    std::vector<std::uint32_t> pids;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        std::uint32_t pid = 0;
        const auto [end, err] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (err == std::errc() && end == name.data() + name.size()) pids.push_back(pid);
    }
    std::sort(pids.begin(), pids.end());
    if (pids.size() > kMaxListedProcesses) pids.resize(kMaxListedProcesses);

    const auto boot = boot_seconds();
    std::vector<FirstPass> records;
    records.reserve(pids.size());
    for (std::uint32_t pid : pids) {
        FirstPass r;
        r.pid = pid;
        r.process = open_process(pid);
        auto line = os::read_proc_file(proc_path(pid, "stat"));
        auto stat = line ? os::parse_proc_stat(*line) : std::nullopt;
        if (!stat) continue;  // gone between the listing and now
        r.parent = stat->parent;
        r.name = display_text(image_name(pid, *stat), 260);
        if (r.process && !has_exited(r.process, 0)) {
            r.first_sample = cpu_time(*stat);
            r.start_time = filetime_text(*stat, boot);
        } else {
            r.process = Fd();
        }
        records.push_back(std::move(r));
    }

    const auto window_start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kWindow);
    const auto window_end = std::chrono::steady_clock::now();
    const double window =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(window_end - window_start).count()) /
        100.0;
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    const double processors = online > 0 ? static_cast<double>(online) : 1.0;

    const SessionNumbers sessions;
    AccountNames accounts;
    std::vector<std::pair<std::string, json::Value>> rows;
    rows.reserve(records.size());
    for (FirstPass& r : records) {
        json::Value cpu;
        json::Value memory;
        json::Value user;
        if (r.process) {
            auto second = stat_of(r.process, r.pid);
            if (second && r.first_sample) {
                const std::uint64_t now = cpu_time(*second);
                const std::uint64_t used = now > *r.first_sample ? now - *r.first_sample : 0;
                const double share = std::round(static_cast<double>(used) / (window * processors) * 1000.0) / 10.0;
                if (std::isfinite(share)) cpu = share;
            }
            if (auto status_text = read_held(r.process, r.pid, "status")) {
                const os::ProcStatus status = os::parse_proc_status(*status_text);
                if (status.resident_bytes) memory = *status.resident_bytes;
                if (status.real_uid) user = optional_value(accounts.of(*status.real_uid));
            }
        }
        const auto session = sessions.of(r.pid);
        json::Value row = json::object({{"cpu", std::move(cpu)},
                                        {"memory", std::move(memory)},
                                        {"name", r.name},
                                        {"parent", r.parent},
                                        {"pid", r.pid},
                                        {"session", session ? json::Value(*session) : json::Value()},
                                        {"startTime", optional_value(r.start_time)},
                                        {"user", std::move(user)}});
        rows.emplace_back(r.name, std::move(row));
    }
    // By name, then pid: the pids were taken in ascending order and equal names keep it.
    sort_by_name(rows);
    std::vector<json::Value> out;
    out.reserve(rows.size());
    for (auto& [name, row] : rows) out.push_back(std::move(row));
    return out;
}

Result<json::Value> process_list(ManageState& state, std::string_view key, std::uint32_t offset) {
    return cached_page(state, key, offset, collect_processes);
}

Result<json::Value> end_process(std::uint32_t pid, std::string_view name, const std::optional<std::string>& start_time,
                                const GoAheadCheck& go_ahead) {
    const std::string different = "Process " + std::to_string(pid) + " is now a different program; refresh the list";
    const std::string critical = "Windows cannot keep running without " + std::string(name) + "; it was not ended";
    constexpr std::string_view kOurs = "This is part of Velmora; end the session instead";

    if (pid == static_cast<std::uint32_t>(::getpid())) return fail("This is the Velmora service; end the session instead");
    if (pid == 0 || pid == 4) return fail("Windows cannot keep running without this process; it was not ended");
    Fd process = open_process(pid);
    if (!process) {
        return fail("The process has ended or cannot be opened", Error::platform("pidfd_open failed", errno));
    }
    const auto stat = stat_of(process, pid);
    if (!stat) return fail("The process has ended or cannot be opened");
    // Kernel threads are the system itself, as the System process is on Windows.
    if ((stat->flags & os::kKernelThreadFlag) != 0) {
        return fail("Windows cannot keep running without this process; it was not ended");
    }
    // The init process is the one whose end stops the system; its image may not even be
    // readable, so it is refused before it is looked at.
    if (pid == 1) return fail(critical);
    if (start_time) {
        const auto own = filetime_text(*stat, boot_seconds());
        if (!own || *own != *start_time) return fail(different);
    }
    auto image = image_path(pid);
    if (!image) return fail(std::move(image.error()));
    if (has_exited(process, 0)) return fail("The process has ended or cannot be opened");
    const std::string file_name = utf8::sanitized(image->filename().string());
    if (file_name.empty() || !os::equal_ascii_case(file_name, name)) return fail(different);
    if (commands::is_critical_process(file_name)) return fail(critical);

    const fs::path folder = image->parent_path();
    std::error_code ec;
    const fs::path own = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && own.has_parent_path() && folder == own.parent_path()) return fail(std::string(kOurs));
    const std::string folder_name = folder.filename().string();
    for (const os::InstallNames& names : os::kAllNames) {
        if (os::equal_ascii_case(folder_name, names.host_folder) ||
            os::equal_ascii_case(folder_name, names.maintenance_folder)) {
            return fail(std::string(kOurs));
        }
    }
    if (go_ahead) {
        if (Status s = go_ahead(); !s) return std::unexpected(std::move(s.error()));
    }
    if (::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0) != 0) {
        if (errno != ESRCH) return fail_errno("Windows could not end the process");
    }
    return json::object({{"ended", has_exited(process, kEndWaitMs)}});
}

}  // namespace velmora::manage
