#include "host/system/desktop_programs.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/known_folders.hpp"

extern char** environ;

namespace velmora::system_folder {
namespace {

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

constexpr std::array<ConsoleJob, 7> kJobs{{
    {"terminal", "cmd.exe", {}, kTerminals},
    {"terminal", "powershell.exe", {}, kTerminals},
    {"system monitor", "Taskmgr.exe", {}, kSystemMonitors},
    {"log viewer", "mmc.exe", "eventvwr.msc", kLogViewers},
    {"printer settings", "control.exe", "printers", kPrinterSettings},
    {"network connections", "control.exe", "ncpa.cpl", kNetworkSettings},
    {"installed programs", "control.exe", "appwiz.cpl", kSoftwareCentres},
}};

}  // namespace

std::span<const ConsoleJob> console_jobs() { return kJobs; }

const ConsoleJob* find_console_job(std::string_view program, std::string_view argument) {
    const std::string page = std::filesystem::path(argument).filename().string();
    for (const ConsoleJob& job : kJobs)
        if (os::equal_ascii_case(job.program, program) && os::equal_ascii_case(job.page, page)) return &job;
    return nullptr;
}

std::optional<std::filesystem::path> find_on_system_path(std::string_view name) {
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

std::vector<std::string_view> installed_tool_consoles() {
    std::vector<std::string_view> out;
    for (const ConsoleJob& job : kJobs)
        if (!is_shell(job.program) && std::find(out.begin(), out.end(), job.program) == out.end() &&
            installed_program(job))
            out.push_back(job.program);
    return out;
}

int exec_with_system_path(const std::vector<std::string>& argv) {
    if (argv.empty()) return EINVAL;
    std::vector<std::string> env_text{"PATH=" + std::string(kSystemPath)};
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::string_view(*e).substr(0, 5) != "PATH=") env_text.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (std::string& a : args) arg_pointers.push_back(a.data());
    arg_pointers.push_back(nullptr);
    ::execve(arg_pointers[0], arg_pointers.data(), envp.data());
    return errno;
}

int run_desktop_program(std::string_view program, std::string_view argument) {
    const std::string name(program);
    const ConsoleJob* job = find_console_job(program, argument);
    if (job == nullptr) {
        std::fprintf(stderr, "%s: nothing opens %s on this PC\n", name.c_str(),
                     argument.empty() ? "without a snap-in or page" : std::string(argument).c_str());
        return 1;
    }
    const auto has = [](const char* variable) {
        const char* value = std::getenv(variable);
        return value != nullptr && value[0] != '\0';
    };
    if (!has("DISPLAY") && !has("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "%s: the %s opens on a person's display, and none is set\n", name.c_str(),
                     std::string(job->job).c_str());
        return 1;
    }
    auto installed = installed_program(*job);
    if (!installed) {
        std::string wanted;
        for (const DesktopProgram& p : job->programs) wanted += (wanted.empty() ? "" : ", ") + std::string(p.name);
        std::fprintf(stderr, "%s: no %s is installed (any of %s)\n", name.c_str(), std::string(job->job).c_str(),
                     wanted.c_str());
        return 1;
    }
    std::vector<std::string> argv{installed->program.string()};
    argv.insert(argv.end(), installed->arguments.begin(), installed->arguments.end());
    const int error = exec_with_system_path(argv);
    std::fprintf(stderr, "%s: could not start %s: %s\n", name.c_str(), argv[0].c_str(), std::strerror(error));
    return 1;
}

}  // namespace velmora::system_folder
