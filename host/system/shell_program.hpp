#pragma once
// What cmd.exe and powershell.exe do once their arguments are read: a command text runs with
// /bin/sh -c under the system PATH in this process's place, so its exit code is theirs; without
// one, a person at a terminal gets an interactive /bin/sh and one at the desktop a terminal
// program on their display.

#include <string_view>

#include "host/system/shell_arguments.hpp"

namespace velmora::system_folder {

int run_shell(std::string_view program, const ShellRun& run, std::string_view usage);

}  // namespace velmora::system_folder
