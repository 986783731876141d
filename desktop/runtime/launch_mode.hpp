#pragma once
// Which program this process is: the technician's Viewer, run-once support, a
// Host status window, or the installed Host's status window and session bar.
// It follows from the arguments and the executable's own file name, so one
// build can be shipped under several names.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmora::desktop::runtime {

enum class LaunchMode { viewer, pellwin, host, installed_host };

// The argument that makes any copy of the program run-once support.
inline constexpr std::string_view kPellwinSwitch = "--pellwin";

// "viewer", "pellwin", "host", "installed-host"
std::string_view launch_mode_name(LaunchMode mode) noexcept;

// The file names of the installed Host service beside a Host-named copy (the Linux program
// name and the Windows one; the second is the former product's).
inline constexpr std::string_view kServicePrograms[] = {"Velmora-Service", "Velmora-Service.exe",
                                                        "Olvenar-Service.exe"};

// The rule itself, over the arguments (program path included) and the running
// executable's path (nothing when it cannot be read).
LaunchMode detect_launch_mode(std::span<const std::string> args, const std::optional<std::filesystem::path>& exe);

// The lower-cased file stem with one trailing " (digits)" download counter removed.
std::string program_stem(const std::filesystem::path& exe);

// This process's arguments, recorded once at start by the entry function.
void set_process_arguments(std::span<const std::string> args);
std::span<const std::string> process_arguments();
// The mode of this process: its recorded arguments and /proc/self/exe.
LaunchMode detect_launch_mode();

}  // namespace velmora::desktop::runtime
