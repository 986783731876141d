#pragma once
// The fixed environment of every child process that management, tools and
// command runs start: a few of this process's variables and a Path of the
// Windows folders, nothing else inherited.

#include <array>
#include <string_view>

#include "engine/process/child.hpp"

namespace velmora::tools {

// The variables copied from this process, in this order, when they are set.
inline constexpr std::array<std::string_view, 30> kCopiedVariables = {
    "ALLUSERSPROFILE", "APPDATA", "CommonProgramFiles", "CommonProgramFiles(x86)", "CommonProgramW6432",
    "COMPUTERNAME", "ComSpec", "DriverData", "LOCALAPPDATA", "NUMBER_OF_PROCESSORS",
    "OS", "PATHEXT", "PROCESSOR_ARCHITECTURE", "PROCESSOR_IDENTIFIER", "PROCESSOR_LEVEL",
    "PROCESSOR_REVISION", "ProgramData", "ProgramFiles", "ProgramFiles(x86)", "ProgramW6432",
    "PSModulePath", "PUBLIC", "SystemDrive", "SystemRoot", "TEMP",
    "TMP", "USERDOMAIN", "USERNAME", "USERPROFILE", "windir",
};

// Replaces the child's environment; it does not fail.
void clean_environment(process::Child& child);

}  // namespace velmora::tools
