#pragma once
// The System folder's programs, installed with the Host and removed with it. The setup places the
// build's host/system beside the service program as the folder "System"; --install-service copies
// its programs into the System folder (/usr/lib/velmora/system), the tool consoles only under
// the names of consoles whose desktop program is installed (and takes away those without one),
// with polkit's actions for the consoles the tools start as administrator, and --remove-service
// takes them all away.

#include <array>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::installer {

inline constexpr std::string_view kSystemSourceFolder = "System";
// The one program placed under each tool console's name.
inline constexpr std::string_view kToolConsoleProgram = "tool-console";
// The System folder's programs besides the tool consoles, as paths below it.
inline constexpr std::array<std::string_view, 6> kSystemPrograms{
    "bcdedit.exe", "cmd.exe", "ipconfig.exe", "msiexec.exe", "rundll32.exe", "WindowsPowerShell/v1.0/powershell.exe"};

// The consoles the tools start as administrator, through pkexec: polkit's action for each names
// its program's path in the System folder, so that pkexec keeps the person's display (DISPLAY,
// XAUTHORITY) for that program alone, as a Windows console raised through the administrator
// prompt opens on the person's desktop. Asking for an administrator's authentication, as pkexec
// does for any program.
struct ElevatedConsole {
    std::string_view action;   // polkit's action id
    std::string_view program;  // below the System folder
    std::string_view name;     // what the prompt calls it
};
inline constexpr std::array<ElevatedConsole, 2> kElevatedConsoles{{
    {"com.velmora.host.command-prompt-admin", "cmd.exe", "the Command Prompt"},
    {"com.velmora.host.powershell-admin", "WindowsPowerShell/v1.0/powershell.exe", "PowerShell"},
}};
// Our file in polkit's folder of action definitions (paths::Roots::polkit_actions).
inline constexpr std::string_view kElevatedConsolesPolicy = "com.velmora.host.system-folder.policy";
// The definition of those actions for the System folder `system`.
std::string elevated_consoles_policy(const std::filesystem::path& system);

// Copies the programs of `source` into `system` (made root's and readable by all where missing),
// each in one rename, so a program that runs keeps its file, then the elevated consoles' actions
// into `actions` (made where missing). Fails when one is missing from `source` or either folder
// can be changed by others than root.
Status place_system_programs(const std::filesystem::path& source, const std::filesystem::path& system,
                             const std::filesystem::path& actions);
// Removes the actions from `actions`, each of our programs from `system`, then the folders they
// leave empty; what others put there (the boot-loader hook) stays, and with it the folder.
Status remove_system_programs(const std::filesystem::path& system, const std::filesystem::path& actions);

}  // namespace velmora::installer
