#pragma once
// The desktop programs that do on Linux what the System folder's consoles do on Windows: each
// console (the Windows program, and the snap-in or page it is given) has a job, and the job the
// programs that do it, in the order they are preferred. A console opens a snap-in or page only
// while one of its job's programs is installed, and the technician's tools ask that before they
// start it, so that a tool without one answers that it is not installed. The installer places a
// tool console only while one of its jobs has a program; the shells are always there, since
// console runs need them.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tools/run_tool.hpp"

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

// Whether the System folder's `program` (a file name) opens `page` (the file name of the snap-in
// or page it is given; empty: none) on this PC: a console only where its job for that page has
// an installed program, the shells opened as a tool only with a terminal; any other program
// wherever it is there.
bool console_opens(std::string_view program, std::string_view page);

// The technician's tools as this PC runs them: consoles checked with console_opens before they
// start, from the System folder `system` (empty: the machine's).
tools::ToolSettings tool_settings(std::filesystem::path system = {});

// The System folder's programs shipped beside the desktop program `program`: the folder "System"
// beside it, as an installation lays it out, else the build's host/system when the program is
// the build's desktop/ one. None where neither holds them, or where others than root and this
// account could change that folder.
std::optional<std::filesystem::path> shipped_system_folder(const std::filesystem::path& program);

}  // namespace velmora::system_folder
