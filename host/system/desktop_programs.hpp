#pragma once
// The desktop programs that do on Linux what the System folder's consoles do on Windows: each
// console (the Windows program, and the snap-in or page it is given) has a job, and the job the
// programs that do it, in the order they are preferred. A console is placed in the System folder
// only while one of its programs is installed, so that a tool without one answers that it is
// not installed; the shells are always there, since console runs need them.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::system_folder {

// The programs of the System folder run with this PATH, never the caller's: the environment
// console runs and tools get names Windows folders.
inline constexpr std::string_view kSystemPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct DesktopProgram {
    std::string_view name;      // looked for on kSystemPath
    std::string_view argument;  // given to it; empty: none
};

struct ConsoleJob {
    std::string_view job;      // what the person sees: "terminal", "system monitor", ...
    std::string_view program;  // the console in the System folder
    std::string_view page;     // the file name of the snap-in or page it is given; empty: none
    std::span<const DesktopProgram> programs;
};

std::span<const ConsoleJob> console_jobs();
// The job of `program` given `argument` (a snap-in's path, a page, or nothing), compared by
// file name in any letter case; none for a console or page without one.
const ConsoleJob* find_console_job(std::string_view program, std::string_view argument);

// An executable file `name` in a folder of kSystemPath.
std::optional<std::filesystem::path> find_on_system_path(std::string_view name);

struct InstalledProgram {
    std::filesystem::path program;
    std::vector<std::string> arguments;
};
// The first of the job's programs that is installed.
std::optional<InstalledProgram> installed_program(const ConsoleJob& job);

// The shells, placed whatever is installed; every console beside them is a tool console.
bool is_shell(std::string_view program);
// Every tool console's name, once each.
std::vector<std::string_view> tool_consoles();
// The tool consoles with a job whose program is installed now.
std::vector<std::string_view> installed_tool_consoles();

// The console `program` given `argument`: its job's installed program in this process's place,
// on the display of this process's environment (the person's, as the tools start consoles); a
// message and exit code 1 when there is no such job, no display or no program installed for it.
int run_desktop_program(std::string_view program, std::string_view argument);

// Replaces this process with `argv` (argv[0] the program's path), in this process's environment
// with PATH set to kSystemPath. Returns the errno of a failed exec.
int exec_with_system_path(const std::vector<std::string>& argv);

}  // namespace velmora::system_folder
