#pragma once
// Running one technician tool on this PC: shell launches of the consoles
// (elevated ones through the system's administrator prompt), the test page of
// the default printer, the DNS cache flush and the clean-up of old temporary files.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/tools/tool_name.hpp"

namespace velmora::tools {

enum class KnownFolder : std::uint8_t { System, Windows, Profile };

// Where the system can be told apart from a test's: the administrator prompt
// and the clocks of flushDns; and what the platform says of the System folder.
struct ToolSettings {
    std::filesystem::path elevation_helper = "/usr/bin/pkexec";
    std::chrono::milliseconds launch_wait{3000};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // The System (and Windows) folder the tools start their programs from; empty: the known
    // folder's. Run-once support uses the one shipped beside it.
    std::filesystem::path system_folder;
    // Whether the System folder's `program` (its file name) can open `page` (the file name of
    // the snap-in or control panel page it is given; empty: none) on this PC; a tool whose
    // program cannot answers "This tool is not installed on the remote computer" before anything
    // starts. Empty: a program there opens whatever it is given.
    std::function<bool(std::string_view program, std::string_view page)> console_opens;
};

// Runs one tool; blocks (up to about 20 s for flushDns and 60 s for clearTemp).
Result<json::Value> run_tool(ToolName tool, const ToolSettings& settings = {});

Result<std::filesystem::path> known_folder(KnownFolder id);
// The path in double quotes; "Invalid Windows folder" when it is not valid
// UTF-8, holds a double quote or is not absolute.
Result<std::string> quoted_path(const std::filesystem::path& path);

// Starts a program through the shell on a "tarnis-tool" thread and waits for
// the start at most the launch wait: {"started": true}, with "waiting": "uac"
// when the administrator prompt had not been answered by then.
Result<json::Value> launch(const std::filesystem::path& program, const std::string& arguments, bool elevated,
                           const ToolSettings& settings = {});

// The default printer of this account, from CUPS's lpoptions.
Result<std::string> default_printer();
// The same for the account whose profile folder is `profile` (none: the machine's default only).
Result<std::string> default_printer(const std::optional<std::filesystem::path>& profile);
// Makes `name` the default printer in the lpoptions of the account whose profile folder is
// `profile`, keeping the options saved for it and for every other printer.
Status set_default_printer(const std::filesystem::path& profile, std::string_view name);

struct TempCleanup {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    std::uint64_t skipped = 0;
    bool partial = false;
};

// File times as Windows counts them: 100-ns units since 1601.
using FileTime = std::int64_t;
FileTime file_time_now();

// Deletes files both created and written before `cutoff` below `folder`, never
// following links, at most 200000 entries and 31 levels deep, until `deadline`.
Result<TempCleanup> clear_temp(const std::filesystem::path& folder, FileTime cutoff,
                               std::chrono::steady_clock::time_point deadline);
// One level of the walk; `folder_fd` is the open folder (owned by the caller).
void walk_temp_folder(int folder_fd, std::uint32_t depth, std::uint64_t& entries_seen, TempCleanup& totals,
                      FileTime cutoff, std::chrono::steady_clock::time_point deadline);

// A file's creation time: its birth time where the file system keeps one,
// else its change time (never earlier than the birth, so a file is never
// taken for older than it is).
FileTime creation_time(const struct ::statx& st);

}  // namespace velmora::tools
