/*
 * Maps the Windows consoles of a System folder to the Linux desktop programs that do their work,
 * and answers whether a console can open here. The rows of kJobs drive it: find_console_job picks
 * a row by console and page, installed_program takes that row's first candidate found on
 * kSystemPath, and console_opens joins the two for the tools. Nothing is cached, so answers follow
 * programs being installed or removed. Separately, shipped_system_folder finds the folder that
 * holds the consoles.
 */
#include "platform/system_folder/desktop_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>

#include "platform/os/known_folders.hpp"

namespace velmora::system_folder {
namespace {

// Order is preference, here and in the lists below. On Debian systems x-terminal-emulator is a
// link to the terminal chosen there, so that choice comes before the named ones.
constexpr std::array<DesktopProgram, 7> kTerminals{{{"x-terminal-emulator", {}},
                                                    {"gnome-terminal", {}},
                                                    {"konsole", {}},
                                                    {"xfce4-terminal", {}},
                                                    {"mate-terminal", {}},
                                                    {"lxterminal", {}},
                                                    {"xterm", {}}}};
constexpr std::array<DesktopProgram, 6> kSystemMonitors{{{"gnome-system-monitor", {}},
                                                         {"plasma-systemmonitor", {}},
                                                         {"mate-system-monitor", {}},
                                                         {"xfce4-taskmanager", {}},
                                                         {"lxtask", {}},
                                                         {"ksysguard", {}}}};
constexpr std::array<DesktopProgram, 2> kLogViewers{{{"gnome-logs", {}}, {"ksystemlog", {}}}};
constexpr std::array<DesktopProgram, 2> kPrinterSettings{{{"system-config-printer", {}},
                                                          {"gnome-control-center", "printers"}}};
constexpr std::array<DesktopProgram, 2> kNetworkSettings{{{"nm-connection-editor", {}},
                                                          {"gnome-control-center", "network"}}};
constexpr std::array<DesktopProgram, 2> kSoftwareCentres{{{"gnome-software", {}}, {"plasma-discover", {}}}};

// A console may fill several rows, told apart by page. A pair of program and page must stay
// unique, since find_console_job returns the first match.
constexpr std::array<ConsoleJob, 7> kJobs{{
    {"terminal", "cmd.exe", {}, kTerminals},
    {"terminal", "powershell.exe", {}, kTerminals},
    {"system monitor", "Taskmgr.exe", {}, kSystemMonitors},
    {"log viewer", "mmc.exe", "eventvwr.msc", kLogViewers},
    {"printer settings", "control.exe", "printers", kPrinterSettings},
    {"network connections", "control.exe", "ncpa.cpl", kNetworkSettings},
    {"installed programs", "control.exe", "appwiz.cpl", kSoftwareCentres},
}};

// A folder of programs others than root and this account cannot change.
bool safe_program_folder(const std::filesystem::path& folder) {
    // lstat does not follow links, so a symbolic link in the folder's place fails S_ISDIR. Mode
    // 0755 passes and 0775 does not, whoever owns the folder.
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::span<const ConsoleJob> console_jobs() { return kJobs; }

const ConsoleJob* find_console_job(std::string_view program, std::string_view argument) {
    // A path is cut to its last part: /x/eventvwr.msc gives eventvwr.msc. An empty argument gives
    // an empty page, which matches Taskmgr.exe but no row of control.exe.
    const std::string page = std::filesystem::path(argument).filename().string();
    for (const ConsoleJob& job : kJobs)
        if (os::equal_ascii_case(job.program, program) && os::equal_ascii_case(job.page, page)) return &job;
    return nullptr;
}

std::optional<std::filesystem::path> find_on_system_path(std::string_view name) {
    // A slash is refused because joining an absolute name with operator/ would drop the folder and
    // look outside kSystemPath.
    if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
    std::string_view folders = kSystemPath;
    while (!folders.empty()) {
        const std::size_t colon = folders.find(':');
        const std::filesystem::path candidate = std::filesystem::path(folders.substr(0, colon)) / name;
        folders = colon == std::string_view::npos ? std::string_view() : folders.substr(colon + 1);
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

// With only gnome-control-center installed, the printer row gives that program and the argument
// printers; if system-config-printer is there too, it wins and takes no argument.
std::optional<InstalledProgram> installed_program(const ConsoleJob& job) {
    for (const DesktopProgram& p : job.programs) {
        if (auto found = find_on_system_path(p.name)) {
            InstalledProgram out{std::move(*found), {}};
            if (!p.argument.empty()) out.arguments.emplace_back(p.argument);
            return out;
        }
    }
    return std::nullopt;
}

bool is_shell(std::string_view program) {
    return os::equal_ascii_case(program, "cmd.exe") || os::equal_ascii_case(program, "powershell.exe");
}

std::vector<std::string_view> tool_consoles() {
    std::vector<std::string_view> out;
    for (const ConsoleJob& job : kJobs)
        if (!is_shell(job.program) && std::find(out.begin(), out.end(), job.program) == out.end())
            out.push_back(job.program);
    return out;
}

// One usable row is enough: with gnome-software as the sole candidate installed, control.exe is
// listed for appwiz.cpl, though console_opens still refuses it for printers. The duplicate test
// comes first, so a console already listed costs no further search.
std::vector<std::string_view> installed_tool_consoles() {
    std::vector<std::string_view> out;
    for (const ConsoleJob& job : kJobs)
        if (!is_shell(job.program) && std::find(out.begin(), out.end(), job.program) == out.end() &&
            installed_program(job))
            out.push_back(job.program);
    return out;
}

bool console_opens(std::string_view program, std::string_view page) {
    const bool console =
        std::any_of(kJobs.begin(), kJobs.end(), [&](const ConsoleJob& job) { return os::equal_ascii_case(job.program, program); });
    // A name outside the table passes without a look at the disk. A known console with an unknown
    // page fails below, where find_console_job gives null.
    if (!console) return true;
    const ConsoleJob* job = find_console_job(program, page);
    return job != nullptr && installed_program(*job).has_value();
}

tools::ToolSettings tool_settings(std::filesystem::path system) {
    tools::ToolSettings settings;
    settings.system_folder = std::move(system);
    settings.console_opens = console_opens;
    return settings;
}

std::optional<std::filesystem::path> shipped_system_folder(const std::filesystem::path& program) {
    if (!program.is_absolute() || !program.has_parent_path()) return std::nullopt;
    const std::filesystem::path beside = program.parent_path();
    // For /opt/x/app this tries /opt/x/System; for /b/desktop/app it tries /b/desktop/System, then
    // /b/host/system.
    std::vector<std::filesystem::path> candidates{beside / "System"};
    if (beside.filename() == "desktop") candidates.push_back(beside.parent_path() / "host" / "system");
    for (const std::filesystem::path& folder : candidates) {
        struct stat st {};
        // A regular cmd.exe marks the folder as filled; a folder that fails a test gives way to
        // the next candidate.
        if (safe_program_folder(folder) && ::stat((folder / "cmd.exe").c_str(), &st) == 0 && S_ISREG(st.st_mode))
            return folder;
    }
    return std::nullopt;
}

}  // namespace velmora::system_folder
