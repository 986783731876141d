#include "host/safemode/safemode.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "engine/tools/clean_environment.hpp"
#include "host/state/state_files.hpp"
#include "platform/os/account.hpp"
#include "platform/os/known_folders.hpp"
#include "platform/registry/values.hpp"

namespace velmora::safemode {
namespace {

std::string entry_path(std::string_view name) { return std::string(kNetworkKey) + "\\" + std::string(name); }

Error registry_failure(std::string_view context, std::uint32_t status) {
    return registry::status_error(status).context(std::string(context));
}

std::string exit_text(std::string_view message, std::int32_t code) {
    return std::string(message) + " (bcdedit exit " + std::to_string(code) + ")";
}

std::uint64_t unix_now(System& system) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(system.clock->system_now().time_since_epoch());
    return s.count() < 0 ? 0 : static_cast<std::uint64_t>(s.count());
}

std::uint64_t boot_time(System& system, std::uint64_t now) {
    const std::int64_t since = system.boot->seconds_since_boot();
    if (since < 0) return now;
    return static_cast<std::uint64_t>(since) > now ? 0 : now - static_cast<std::uint64_t>(since);
}

std::uint64_t distance(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; }

}  // namespace

std::string MachineBoot::kernel_command_line() {
    std::ifstream in("/proc/cmdline");
    std::string line;
    std::getline(in, line);
    return line;
}

std::int64_t MachineBoot::seconds_since_boot() {
    timespec t{};
    if (::clock_gettime(CLOCK_BOOTTIME, &t) != 0) return -1;
    return t.tv_sec;
}

Status check_service_name(std::string_view name) {
    bool fine = !name.empty() && name.size() <= 256;
    for (std::size_t at = 0; fine && at < name.size();) {
        const char32_t c = utf8::next(name, at);
        if (c == utf8::kIllFormed || c == U'/' || c == U'\\' || utf8::is_control(c)) fine = false;
    }
    if (!fine) return fail("Invalid service name");
    return {};
}

Result<bool> is_safe_mode_boot(System& system) {
    // SM_CLEANBOOT: the kernel was started with velmora.safeboot=<mode>.
    std::istringstream words(system.boot->kernel_command_line());
    for (std::string word; words >> word;)
        if (word.rfind("velmora.safeboot=", 0) == 0 && word.size() > 17) return true;
    std::uint32_t option = 0;
    const auto s = registry::get_dword_value(*system.registry, registry::Store::predefined(registry::Predefined::local_machine),
                                             kOptionKey, "OptionValue", registry::kWow64_64Key, option);
    return s == registry::kSuccess && option != 0;
}

Status write_entry(System& system, std::string_view name) {
    if (auto r = check_service_name(name); !r) return r;
    registry::Key key;
    std::uint32_t disposition = 0;
    const auto root = registry::Store::predefined(registry::Predefined::local_machine);
    if (auto s = system.registry->create_key(root, entry_path(name),
                                             registry::kQueryValue | registry::kSetValue | registry::kWow64_64Key, key,
                                             disposition);
        s != registry::kSuccess)
        return fail(registry::status_error(s));
    // "Service" and its terminating 0: 16 bytes.
    if (auto s = system.registry->set_value(key, "", registry::kRegSz, registry::reg_sz_bytes(u"Service"));
        s != registry::kSuccess)
        return fail(registry::status_error(s));
    auto present = read_entry(system, name);
    if (!present) return fail(std::move(present.error()));
    if (!*present) return fail("The safe mode entry could not be written");
    return {};
}

Status remove_entry(System& system, std::string_view name) {
    if (auto r = check_service_name(name); !r) return r;
    const auto s = system.registry->delete_key(registry::Store::predefined(registry::Predefined::local_machine),
                                               entry_path(name), registry::kWow64_64Key);
    if (s == registry::kSuccess || s == registry::kFileNotFound) return {};
    return fail(registry_failure("The safe mode entry could not be removed", s));
}

Result<bool> read_entry(System& system, std::string_view name) {
    if (auto r = check_service_name(name); !r) return fail(std::move(r.error()));
    std::u16string value;
    // A buffer of 16 UTF-16 units, as Windows is asked.
    const auto s = registry::get_string_value(*system.registry,
                                              registry::Store::predefined(registry::Predefined::local_machine),
                                              entry_path(name), "", registry::kWow64_64Key, 32, value);
    if (s == registry::kSuccess) return value == u"Service";
    if (s == registry::kFileNotFound) return false;
    return fail(registry_failure("The safe mode entry could not be read", s));
}

Status register_host_service(System& system) { return write_entry(system, system.service_name); }

Status clear_setup(System& system, bool turn_off) {
    if (turn_off)
        if (auto r = turn_off_safe_boot(system); !r) return r;
    return remove_entry(system, system.service_name);
}

Result<ToolResult> run_bcdedit(System& system, const std::vector<std::string>& arguments) {
    auto folder = os::known_folder_path(os::KnownFolder::system);
    if (!folder) return fail(std::move(folder.error()));
    const std::filesystem::path tool = *folder / "bcdedit.exe";
    struct stat st {};
    if (::lstat(tool.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("Windows' boot configuration tool is missing");

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return fail(Error("Windows could not start its boot configuration tool",
                          Error::platform("pipe", errno)));
    Fd read_end(out[0]);
    Fd write_end(out[1]);
    Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd)
        return fail(Error("Windows could not start its boot configuration tool", Error::platform("/dev/null", errno)));

    std::vector<std::string> argv_text{tool.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    process::Child child;
    child.program = tool;
    tools::clean_environment(child);
    std::vector<std::string> env_text;
    for (const auto& [key, value] : child.environment) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // The child reports a failed execve on this pipe; a successful one closes it.
    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0)
        return fail(Error("Windows could not start its boot configuration tool", Error::platform("pipe", errno)));
    Fd started_read(started[0]);
    Fd started_write(started[1]);

    const pid_t pid = ::fork();
    if (pid < 0)
        return fail(Error("Windows could not start its boot configuration tool", Error::platform("fork", errno)));
    if (pid == 0) {
        ::dup2(null_fd.get(), 0);
        ::dup2(write_end.get(), 1);
        ::dup2(null_fd.get(), 2);
        const int report = ::fcntl(started_write.get(), F_DUPFD_CLOEXEC, 3);
        if (report >= 3) ::close_range(3, static_cast<unsigned>(report - 1), 0);
        ::close_range(static_cast<unsigned>(report + 1), ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        const int code = errno;
        (void)!::write(report, &code, sizeof code);
        ::_exit(127);
    }
    write_end = Fd();
    started_write = Fd();
    int exec_errno = 0;
    ssize_t got = 0;
    while ((got = ::read(started_read.get(), &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
    }
    if (got == static_cast<ssize_t>(sizeof exec_errno)) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return fail(Error("Windows could not start its boot configuration tool", Error::platform("execve", exec_errno)));
    }

    // Read on a thread of its own, which may outlive a tool that hangs.
    struct Reading {
        std::mutex lock;
        std::string output;
    };
    auto reading = std::make_shared<Reading>();
    auto reader = std::make_shared<std::thread>([reading, fd = std::move(read_end)]() {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::lock_guard lock(reading->lock);
            reading->output.append(buffer, static_cast<std::size_t>(n));
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + system.tool_limit;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            reader->join();
            ToolResult result;
            // Written signed, as Windows reports it: a signal gives 0x80000000 and its number.
            result.exit_code = static_cast<std::int32_t>(process::exit_code_of(status));
            std::lock_guard lock(reading->lock);
            result.output = utf8::sanitized(reading->output);
            return result;
        }
        if (r < 0 && errno != EINTR) {
            const int code = errno;
            reader->detach();
            return fail(Error::platform("Could not read the boot configuration tool's exit code", code));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            reader->detach();
            return fail("Windows' boot configuration tool did not finish in time");
        }
        std::this_thread::sleep_for(system.tool_poll);
    }
}

bool output_has_safe_boot(std::string_view output) {
    std::size_t at = 0;
    while (at <= output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string_view::npos) end = output.size();
        std::string_view line = output.substr(at, end - at);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::istringstream words{std::string(line)};
        std::string first;
        if (words >> first) {
            std::string lower;
            for (char c : first) lower.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
            if (lower == "safeboot") return true;
        }
        if (end == output.size()) break;
        at = end + 1;
    }
    return false;
}

Result<bool> safe_boot_set(System& system) {
    auto run = run_bcdedit(system, {"/enum", "{current}"});
    if (!run) return fail(std::move(run.error()));
    if (run->exit_code != 0) return fail(exit_text("Windows could not read its boot configuration", run->exit_code));
    return output_has_safe_boot(run->output);
}

Status turn_off_safe_boot(System& system) {
    auto set = safe_boot_set(system);
    if (!set) return fail(std::move(set.error()));
    if (!*set) return {};
    auto run = run_bcdedit(system, {"/deletevalue", "{current}", "safeboot"});
    if (!run) return fail(std::move(run.error()));
    if (run->exit_code != 0) return fail(exit_text("Windows did not turn safe mode off", run->exit_code));
    auto again = safe_boot_set(system);
    if (!again) return fail(std::move(again.error()));
    if (*again) return fail(exit_text("Windows did not turn safe mode off", 0));
    return {};
}

void log(System& system, std::string_view text) {
    (void)audit::report_event(*system.log, "Safe mode: " + std::string(text));
}

Status request_restart(System& system, const state::HostStorage& storage, const SafeModeRequest& request) {
    if (auto r = os::require_local_system(); !r) return r;
    if (system.embedded) return fail("Safe mode needs the installed Host's own service");
    if (auto r = write_entry(system, system.service_name); !r) return r;

    const std::uint64_t now = unix_now(system);
    const Marker marker{now, boot_time(system, now), request.session_id, request.technician};
    const auto steps = [&]() -> Status {
        if (auto r = state::write_codec_record(storage, state::kSafeModeFile, marker, true); !r) return r;
        auto run = run_bcdedit(system, {"/set", "{current}", "safeboot", "network"});
        if (!run) return fail(std::move(run.error()));
        if (run->exit_code != 0)
            return fail(exit_text("Windows refused to start in safe mode next time", run->exit_code));
        auto set = safe_boot_set(system);
        if (!set) return fail(std::move(set.error()));
        if (!*set) return fail("Windows did not keep the safe mode setting");
        log(system, request.technician + " asked for one restart in Safe Mode with Networking in session " +
                        request.session_id);
        // The notice promises that no unsaved work is forced closed, other people's included.
        return os::initiate_shutdown(*system.shutdown, true, kRestartGrace, kRestartNotice,
                                     os::OtherSessions::kRefuse);
    };
    Status result = steps();
    if (!result) {
        // Undo as far as it goes; the step's own error is the answer.
        if (turn_off_safe_boot(system) && remove_entry(system, system.service_name))
            (void)state::remove_state_file(storage, state::kSafeModeFile);
    }
    return result;
}

Result<SafeModeResume> resume_after_restart(System& system, const state::HostStorage& storage) {
    auto marker = state::read_state_record<Marker>(storage, state::kSafeModeFile, read_marker);
    if (!marker) return fail(std::move(marker.error()));
    auto safe = is_safe_mode_boot(system);
    if (!safe) return fail(std::move(safe.error()));
    const std::uint64_t now = unix_now(system);
    const std::uint64_t booted = boot_time(system, now);
    using Kind = SafeModeResume::Kind;

    if (!*marker) {
        if (*safe) return SafeModeResume{Kind::unrequested_safe_mode, 0};
        auto present = read_entry(system, system.service_name);
        if (!present || *present)
            if (auto r = remove_entry(system, system.service_name); !r) return fail(std::move(r.error()));
        return SafeModeResume{Kind::nothing_pending, 0};
    }
    const Marker& m = **marker;
    if (*safe) {
        if (auto r = turn_off_safe_boot(system); !r) return fail(std::move(r.error()));
        if (auto r = state::remove_state_file(storage, state::kSafeModeFile); !r) return fail(std::move(r.error()));
        log(system, "started in Safe Mode with Networking as " + m.technician + " asked in session " + m.session_id +
                        "; the next restart is normal");
        return SafeModeResume{Kind::started_as_requested, 0};
    }
    const std::uint64_t deadline =
        m.requested_at > UINT64_MAX - kRequestWindowSeconds ? UINT64_MAX : m.requested_at + kRequestWindowSeconds;
    const bool not_ahead = now > UINT64_MAX - kRequestWindowSeconds || now + kRequestWindowSeconds >= m.requested_at;
    if (not_ahead && now < deadline && distance(booted, m.booted_at) <= kBootToleranceSeconds)
        return SafeModeResume{Kind::waiting, deadline};
    if (auto r = turn_off_safe_boot(system); !r) return fail(std::move(r.error()));
    if (auto r = remove_entry(system, system.service_name); !r) return fail(std::move(r.error()));
    if (auto r = state::remove_state_file(storage, state::kSafeModeFile); !r) return fail(std::move(r.error()));
    log(system, "a requested safe mode restart did not happen; safe mode is off again");
    return SafeModeResume{Kind::abandoned, 0};
}

void watch_requested_restart(System& system, const state::HostStorage& storage, std::uint64_t deadline,
                             const std::function<void(std::chrono::seconds)>& sleep) {
    for (;;) {
        const std::uint64_t now = unix_now(system);
        const std::uint64_t wait =
            deadline <= now ? 1 : std::min<std::uint64_t>(deadline - now, kRequestWindowSeconds);
        sleep(std::chrono::seconds(static_cast<std::int64_t>(wait)));
        auto resumed = resume_after_restart(system, storage);
        if (!resumed) {
            log(system, "could not be undone: " + resumed.error().message());
            return;
        }
        if (resumed->kind != SafeModeResume::Kind::waiting) return;
        deadline = resumed->deadline;
    }
}

Status resume_at_daemon_start(System& system, const state::HostStorage& storage,
                              const std::function<void(std::function<void()>)>& run_detached,
                              std::function<void(std::chrono::seconds)> sleep) {
    auto resumed = resume_after_restart(system, storage);
    if (!resumed) return fail(std::move(resumed.error()));
    if (resumed->kind == SafeModeResume::Kind::waiting)
        run_detached([&system, storage, deadline = resumed->deadline, sleep = std::move(sleep)] {
            watch_requested_restart(system, storage, deadline, sleep);
        });
    return {};
}

async::JoinHandle<Result<SafeModeResume>> settle_marker_blocking(const async::BlockingPool& pool, System& system,
                                                                 state::HostStorage storage) {
    return async::spawn_blocking(pool, [&system, storage = std::move(storage)] {
        return resume_after_restart(system, storage);
    });
}

}  // namespace velmora::safemode
