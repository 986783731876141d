#include "engine/tools/run_tool.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "engine/core/thread.hpp"
#include "engine/crash_report/write_file_synced.hpp"
#include "engine/paths/paths.hpp"
#include "engine/process/child.hpp"
#include "engine/tools/clean_environment.hpp"

extern char** environ;

namespace velmora::tools {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotInstalled = "This tool is not installed on the remote computer";
constexpr std::uint64_t kMaxEntries = 200000;
constexpr std::uint32_t kMaxDepth = 31;
constexpr FileTime kUnixEpochAsFileTime = 116444736000000000LL;

bool is_program(const fs::path& program) {
    std::error_code ec;
    return program.is_absolute() && fs::exists(program, ec) && !fs::is_directory(program, ec);
}

bool valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        if (n == 0 || i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n;
    }
    return true;
}

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

FileTime to_file_time(const struct ::statx_timestamp& t) {
    return kUnixEpochAsFileTime + static_cast<FileTime>(t.tv_sec) * 10000000 + t.tv_nsec / 100;
}

// The outcome of one launch, handed from the launch thread to whoever still waits.
struct LaunchSlot {
    std::mutex m;
    std::condition_variable cv;
    std::optional<Result<void>> outcome;
};

Result<void> shell_start(const fs::path& program, const std::string& arguments, bool elevated,
                         const fs::path& folder, const fs::path& helper) {
    process::Child child;
    // The calling account's own session environment: display, runtime folder, session bus. The
    // administrator prompt keeps of it only the display (for the consoles whose polkit action
    // allows it), the language and the terminal; the account's SHELL is not handed to it: pkexec
    // refuses to start anything for a SHELL its /etc/shells does not list, and the console it
    // starts is root's, with root's own shell.
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos || (elevated && entry.substr(0, eq) == "SHELL")) continue;
        child.environment.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    child.working_folder = folder;
    if (!elevated) {
        child.program = program;
        child.arguments = process::split_command_line(arguments);
        auto started = process::start_detached(child);
        if (!started) return fail("Windows could not start the tool: " + started.error().message());
        return {};
    }
    child.program = helper;
    child.arguments = {program.string()};
    for (auto& a : process::split_command_line(arguments)) child.arguments.push_back(std::move(a));
    auto started = process::start_detached(child, helper.filename().string());
    if (!started) return fail("Windows could not start the tool: " + started.error().message());
    if (started->launcher_exit) {
        // pkexec exits 126 when the prompt was dismissed and 127 when not authorised.
        if (*started->launcher_exit == 126) return fail("The Windows administrator prompt was cancelled");
        return fail("Windows could not start the tool: the administrator prompt ended with exit " +
                    std::to_string(static_cast<std::int32_t>(*started->launcher_exit)));
    }
    return {};
}

Result<json::Value> print_default_test_page(const fs::path& system, const ToolSettings& settings) {
    auto name = default_printer();
    if (!name) return std::unexpected(std::move(name.error()));
    for (std::size_t i = 0; i < name->size(); ++i) {
        const auto b = static_cast<unsigned char>((*name)[i]);
        const bool c1 = b == 0xC2 && i + 1 < name->size() && is_control(static_cast<unsigned char>((*name)[i + 1]));
        if (b == '"' || is_control(b) || c1) return fail("The default printer name cannot be used for a test page");
    }
    if (name->empty()) return fail("The default printer name cannot be used for a test page");
    auto started = launch(system / "rundll32.exe", "printui.dll,PrintUIEntry /k /n \"" + *name + "\"", false, settings);
    if (!started) return std::unexpected(std::move(started.error()));
    return json::object({{"started", *started->find("started")}, {"printer", *name}});
}

Result<json::Value> flush_dns(const fs::path& system, const ToolSettings& settings) {
    const fs::path program = system / "ipconfig.exe";
    if (!is_program(program)) return fail(std::string(kNotInstalled));
    process::Child child;
    child.program = program;
    child.arguments = {"/flushdns"};
    clean_environment(child);
    auto proc = process::Process::start(child);
    if (!proc) return std::unexpected(std::move(proc.error()));
    const auto deadline = settings.now() + std::chrono::seconds(20);
    while (true) {
        auto ended = proc->try_wait();
        if (!ended) return std::unexpected(std::move(ended.error()));
        if (*ended) {
            if (**ended == 0) return json::object({{"done", true}});
            if (**ended == 1) {
                return fail(
                    "Windows allows only an administrator to flush the DNS cache; use an installed Host, or run "
                    "Pellwin as administrator");
            }
            return fail("The tool reported an error (exit " + std::to_string(static_cast<std::int32_t>(**ended)) + ")");
        }
        if (settings.now() >= deadline) {
            proc->kill();
            (void)proc->wait();
            return fail("The tool did not finish in time");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Removes a file, once more after making it writable when it was read-only.
bool delete_file(int dir_fd, const char* name, const struct ::statx& st) {
    if (::unlinkat(dir_fd, name, 0) == 0) return true;
    if ((st.stx_mode & S_IWUSR) != 0) return false;
    if (::fchmodat(dir_fd, name, (st.stx_mode & 07777) | S_IWUSR, 0) != 0) return false;
    return ::unlinkat(dir_fd, name, 0) == 0;
}

}  // namespace

FileTime creation_time(const struct ::statx& st) {
    return (st.stx_mask & STATX_BTIME) != 0 ? to_file_time(st.stx_btime) : to_file_time(st.stx_ctime);
}

FileTime file_time_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return kUnixEpochAsFileTime + static_cast<FileTime>(ts.tv_sec) * 10000000 + ts.tv_nsec / 100;
}

Result<fs::path> known_folder(KnownFolder id) {
    fs::path folder;
    if (id == KnownFolder::Profile) {
        if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') folder = home;
        else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) folder = pw->pw_dir;
    } else {
        // The System and Windows folders are one folder here.
        folder = paths::system_folder();
    }
    if (folder.empty() || !folder.is_absolute() || !valid_utf8(folder.native())) {
        return std::unexpected(Error::platform("The known folder cannot be found", ENOENT));
    }
    return folder;
}

Result<std::string> quoted_path(const fs::path& path) {
    const std::string& text = path.native();
    if (!valid_utf8(text) || text.find('"') != std::string::npos || !path.is_absolute()) {
        return fail("Invalid Windows folder");
    }
    return "\"" + text + "\"";
}

Result<std::string> default_printer() {
    auto home = known_folder(KnownFolder::Profile);
    return default_printer(home ? std::optional<fs::path>(*home) : std::nullopt);
}

namespace {

// An lpoptions file's text; nothing for anything but a regular file (the service reads the
// user's own, which a link or a pipe put there must not steer or stall).
std::optional<std::string> read_lpoptions(const fs::path& file) {
    constexpr std::size_t kLimit = 1 << 20;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> text;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        text.emplace();
        char buffer[8192];
        for (ssize_t n; text->size() < kLimit && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                text.reset();
                break;
            }
            text->append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return text;
}

}  // namespace

Result<std::string> default_printer(const std::optional<fs::path>& profile) {
    // lpoptions keeps the default as "Default NAME" (the user's file before the machine's).
    std::vector<fs::path> files;
    if (profile) files.push_back(*profile / ".cups/lpoptions");
    files.emplace_back("/etc/cups/lpoptions");
    for (const fs::path& file : files) {
        std::istringstream in(read_lpoptions(file).value_or(std::string()));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.starts_with("Default ")) continue;
            std::string name = line.substr(8);
            if (const auto end = name.find_first_of(" \t/"); end != std::string::npos) name.resize(end);
            if (name.size() < 1 || name.size() > 1023) break;
            return name;
        }
    }
    return fail("No default printer is set on the remote computer");
}

Status set_default_printer(const fs::path& profile, std::string_view name) {
    if (name.empty() || name.find_first_of(" \t\r\n/") != std::string_view::npos) return fail("Invalid printer name");
    const fs::path folder = profile / ".cups";
    const fs::path file = folder / "lpoptions";
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail_errno("Could not make " + folder.string());
    // One "Default" line; the former default's options stay on a "Dest" line.
    std::string text;
    bool found = false;
    {
        std::istringstream in(read_lpoptions(file).value_or(std::string()));
        std::string line;
        while (std::getline(in, line)) {
            std::string_view rest = line;
            bool is_default = false;
            if (rest.starts_with("Default ")) {
                is_default = true;
                rest.remove_prefix(8);
            } else if (rest.starts_with("Dest ")) {
                rest.remove_prefix(5);
            } else {
                text += line + "\n";
                continue;
            }
            const std::string_view dest = rest.substr(0, rest.find_first_of(" \t"));
            if (dest == name && !found) {
                found = true;
                text += "Default " + std::string(rest) + "\n";
            } else {
                text += (is_default ? "Dest " : line.substr(0, 5)) + std::string(rest) + "\n";
            }
        }
    }
    if (!found) text += "Default " + std::string(name) + "\n";
    const fs::path staged = folder / "lpoptions.velmora-new";
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    if (Status s = crash_report::write_new_file_synced(staged, {bytes, text.size()}); !s) {
        return fail("Could not write " + file.string(), std::move(s.error()));
    }
    if (::rename(staged.c_str(), file.c_str()) != 0) {
        auto failed = fail_errno("Could not write " + file.string());
        ::unlink(staged.c_str());
        return failed;
    }
    return {};
}

Result<json::Value> launch(const fs::path& program, const std::string& arguments, bool elevated,
                           const ToolSettings& settings) {
    if (!is_program(program)) return fail(std::string(kNotInstalled));
    fs::path folder = program.parent_path();
    if (auto profile = known_folder(KnownFolder::Profile)) folder = *profile;

    auto slot = std::make_shared<LaunchSlot>();
    Status spawned = spawn_named_thread(
        "tarnis-tool", [slot, program, arguments, elevated, folder, helper = settings.elevation_helper] {
            Result<void> outcome = shell_start(program, arguments, elevated, folder, helper);
            const std::lock_guard lock(slot->m);
            slot->outcome = std::move(outcome);
            slot->cv.notify_all();
        });
    if (!spawned) return std::unexpected(std::move(spawned.error()));
    std::unique_lock lock(slot->m);
    if (!slot->cv.wait_for(lock, settings.launch_wait, [&] { return slot->outcome.has_value(); })) {
        return json::object({{"started", true}, {"waiting", "uac"}});
    }
    if (!*slot->outcome) return std::unexpected(slot->outcome->error());
    return json::object({{"started", true}});
}

void walk_temp_folder(int folder_fd, std::uint32_t depth, std::uint64_t& entries_seen, TempCleanup& totals,
                      FileTime cutoff, std::chrono::steady_clock::time_point deadline) {
    const int list_fd = ::dup(folder_fd);
    DIR* dir = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (dir == nullptr) {
        if (list_fd >= 0) ::close(list_fd);
        ++totals.skipped;
        return;
    }
    const std::unique_ptr<DIR, int (*)(DIR*)> hold(dir, ::closedir);
    while (true) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) {
            if (errno != 0) ++totals.skipped;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        if (++entries_seen > kMaxEntries || std::chrono::steady_clock::now() >= deadline) {
            totals.partial = true;
            return;
        }
        struct ::statx st {};
        if (::statx(folder_fd, name, AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
            ++totals.skipped;
            continue;
        }
        // Links are neither followed nor counted.
        if (S_ISLNK(st.stx_mode)) continue;
        const FileTime created = creation_time(st);
        const FileTime written = to_file_time(st.stx_mtime);
        if (S_ISDIR(st.stx_mode)) {
            if (depth + 1 > kMaxDepth) continue;
            const int sub = ::openat(folder_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0) {
                ++totals.skipped;
                continue;
            }
            walk_temp_folder(sub, depth + 1, entries_seen, totals, cutoff, deadline);
            ::close(sub);
            if (totals.partial) return;
            // Only an emptied folder goes; a failure is not counted.
            if (created < cutoff && written < cutoff) ::unlinkat(folder_fd, name, AT_REMOVEDIR);
            continue;
        }
        if (!(created < cutoff && written < cutoff)) continue;
        if (delete_file(folder_fd, name, st)) {
            ++totals.files;
            totals.bytes += st.stx_size;
        } else {
            ++totals.skipped;
        }
    }
}

Result<TempCleanup> clear_temp(const fs::path& folder, FileTime cutoff,
                               std::chrono::steady_clock::time_point deadline) {
    std::size_t parts = 0;
    for ([[maybe_unused]] const auto& p : folder) ++parts;
    // "/" and one name at least: a root is never cleaned.
    std::error_code ec;
    if (!folder.is_absolute() || parts < 2 || !fs::is_directory(folder, ec)) {
        return fail("The temporary folder is not available");
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail("The temporary folder is not available");
    TempCleanup totals;
    std::uint64_t seen = 0;
    walk_temp_folder(fd, 0, seen, totals, cutoff, deadline);
    ::close(fd);
    return totals;
}

namespace {

// The System or Windows folder (one folder here) the settings name, else the known folder.
Result<fs::path> settings_folder(KnownFolder id, const ToolSettings& settings) {
    if (settings.system_folder.empty()) return known_folder(id);
    return settings.system_folder;
}

}  // namespace

Result<json::Value> run_tool(ToolName tool, const ToolSettings& settings) {
    auto system = settings_folder(KnownFolder::System, settings);
    if (!system) return std::unexpected(std::move(system.error()));
    const fs::path powershell = *system / "WindowsPowerShell" / "v1.0" / "powershell.exe";
    // A console with no program on this PC for what it is given would start and open nothing.
    const auto open = [&](const fs::path& program, const std::string& args, bool elevated,
                          std::string_view page = {}) -> Result<json::Value> {
        if (settings.console_opens && !settings.console_opens(program.filename().string(), page))
            return fail(std::string(kNotInstalled));
        return launch(program, args, elevated, settings);
    };
    const auto with_file = [&](const char* program, const char* file) -> Result<json::Value> {
        auto quoted = quoted_path(*system / file);
        if (!quoted) return std::unexpected(std::move(quoted.error()));
        return open(*system / program, *quoted, false, file);
    };
    switch (tool) {
        case ToolName::PrintTestPage: return print_default_test_page(*system, settings);
        case ToolName::FlushDns: return flush_dns(*system, settings);
        case ToolName::ClearTemp: {
            auto folder = paths::user_temp_folder();
            if (!folder) return fail("The temporary folder is not available");
            auto totals = clear_temp(*folder, file_time_now() - 24LL * 3600 * 10000000,
                                     std::chrono::steady_clock::now() + std::chrono::seconds(60));
            if (!totals) return std::unexpected(std::move(totals.error()));
            return json::object({{"files", totals->files},
                                 {"bytes", totals->bytes},
                                 {"skipped", totals->skipped},
                                 {"partial", totals->partial}});
        }
        case ToolName::DiskCleanup: return open(*system / "cleanmgr.exe", "", true);
        case ToolName::DeviceManager: return with_file("mmc.exe", "devmgmt.msc");
        case ToolName::Services: return with_file("mmc.exe", "services.msc");
        case ToolName::EventViewer: return with_file("mmc.exe", "eventvwr.msc");
        case ToolName::TaskManager: return open(*system / "Taskmgr.exe", "", false);
        case ToolName::ProgramsAndFeatures: return with_file("control.exe", "appwiz.cpl");
        case ToolName::Printers: return open(*system / "control.exe", "printers", false, "printers");
        case ToolName::SystemInformation: return open(*system / "msinfo32.exe", "", false);
        case ToolName::NetworkConnections: return with_file("control.exe", "ncpa.cpl");
        case ToolName::CommandPrompt: return open(*system / "cmd.exe", "", false);
        case ToolName::PowerShell: return open(powershell, "", false);
        case ToolName::PowerShellAdmin: return open(powershell, "", true);
        case ToolName::CommandPromptAdmin: return open(*system / "cmd.exe", "", true);
        case ToolName::RegistryEditor: {
            auto windows = settings_folder(KnownFolder::Windows, settings);
            if (!windows) return std::unexpected(std::move(windows.error()));
            return open(*windows / "regedit.exe", "", true);
        }
    }
    return fail(std::string(kNotInstalled));
}

}  // namespace velmora::tools
