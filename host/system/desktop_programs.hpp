#pragma once
// The System folder's consoles starting the desktop program doing their job (the table of jobs
// and programs is platform/system_folder's, which the tools also ask before they start one).

#include <string>
#include <string_view>
#include <vector>

#include "platform/system_folder/desktop_programs.hpp"

namespace velmora::system_folder {

// The console `program` given `argument`: its job's installed program in this process's place,
// on the display of this process's environment (the person's, as the tools start consoles); a
// message and exit code 1 when there is no such job, no display or no program installed for it.
int run_desktop_program(std::string_view program, std::string_view argument);

// Replaces this process with `argv` (argv[0] the program's path), in this process's environment
// with PATH set to kSystemPath. Returns the errno of a failed exec.
int exec_with_system_path(const std::vector<std::string>& argv);

}  // namespace velmora::system_folder
