#pragma once
// A program's crash reporting, installed first thing in its main: the crash
// hook for internal faults, uncaught exceptions and std::terminate, and the
// fatal-signal handler for faults that end the process outside it.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velmora::platform {

struct CrashReporting {
    std::string_view program;     // the report folder's program label, "viewer"
    std::string_view executable;  // the name the system's reports are filed under, "Velmora-Viewer"
    std::string_view version;
    std::optional<std::filesystem::path> folder;  // the report folder; without one no hook
    std::optional<std::filesystem::path> queue;   // the report queue; without one no handler
};

// Once per process; what cannot be installed is left out quietly (crash
// reporting never reports its own failures). The reports are sealed for the
// account the process runs as.
void install_crash_reporting(const CrashReporting& reporting);

}  // namespace velmora::platform
