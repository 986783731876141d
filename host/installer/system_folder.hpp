#pragma once
// The System folder's programs, installed with the Host and removed with it. The setup places the
// build's host/system beside the service program as the folder "System"; --install-service copies
// its programs into the System folder (/usr/lib/velmora/system), the tool consoles only under
// the names of consoles whose desktop program is installed (and takes away those without one),
// and --remove-service takes them all away.

#include <array>
#include <filesystem>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::installer {

inline constexpr std::string_view kSystemSourceFolder = "System";
// The one program placed under each tool console's name.
inline constexpr std::string_view kToolConsoleProgram = "tool-console";
// The System folder's programs besides the tool consoles, as paths below it.
inline constexpr std::array<std::string_view, 6> kSystemPrograms{
    "bcdedit.exe", "cmd.exe", "ipconfig.exe", "msiexec.exe", "rundll32.exe", "WindowsPowerShell/v1.0/powershell.exe"};

// Copies the programs of `source` into `system` (made root's and readable by all where missing),
// each in one rename, so a program that runs keeps its file. Fails when one is missing from
// `source` or either folder can be changed by others than root.
Status place_system_programs(const std::filesystem::path& source, const std::filesystem::path& system);
// Removes each of our programs from `system`, then the folders they leave empty; what others put
// there (the boot-loader hook) stays, and with it the folder.
Status remove_system_programs(const std::filesystem::path& system);

}  // namespace velmora::installer
