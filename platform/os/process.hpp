#pragma once
// Whether a recorded process still runs, and what /proc says of a process. A process is named
// by its id and, since ids are reused, by its start time (clock ticks after boot, the 22nd
// field of /proc/<pid>/stat).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"

namespace velmora::os {

// The fields of /proc/<pid>/stat that the Host reads.
struct ProcStat {
    std::string command;  // the command name between the parentheses
    char state = '?';
    std::uint32_t parent = 0;
    std::uint32_t flags = 0;
    std::uint64_t user_ticks = 0;
    std::uint64_t system_ticks = 0;
    std::uint64_t start_ticks = 0;  // clock ticks after boot
};
inline constexpr std::uint32_t kKernelThreadFlag = 0x00200000;  // PF_KTHREAD

// One line of /proc/<pid>/stat; nothing when it is not of that form. The command name may
// hold blanks and ")": the fields are counted after the last ")".
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// The fields of /proc/<pid>/status that the Host reads.
struct ProcStatus {
    std::optional<std::uint32_t> real_uid;
    std::optional<std::uint64_t> resident_bytes;  // VmRSS; kernel threads have none
};
ProcStatus parse_proc_status(std::string_view text);

// The whole of a small /proc file (at most 64 KiB), nothing when it cannot be read.
std::optional<std::string> read_proc_file(const std::string& path);

// The start time of a running process, nothing when it is gone or unreadable.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// The creation time of a process that still has an entry in /proc, also one that has ended and
// is not yet reaped (as an ended process stays readable while a handle to it is open), in the unit
// of `process_start_time`, which is what `process_is_running` compares; nothing without an entry.
std::optional<std::uint64_t> process_creation_time(std::uint32_t pid);

// The ids of the processes, in the order /proc lists them; fails when /proc cannot be listed.
Result<std::vector<std::uint32_t>> process_ids();

// The program file a process runs, as its executable link names it: the path the file had when
// the process started it, and whether that file was removed or replaced since. Nothing when the
// link cannot be read (a kernel thread, a process gone, or one not ours to examine).
struct ProcessImage {
    std::filesystem::path path;
    bool replaced = false;
};
std::optional<ProcessImage> process_image(std::uint32_t pid);

// The file name of the program a process runs: the last component of its executable (also once
// that file was replaced or removed), else, when that link cannot be read, the command name the
// kernel keeps; nothing once the process is gone.
std::optional<std::string> process_image_name(std::uint32_t pid);

// False when no such process exists, it has ended (a zombie counts as ended), or it started at
// another time than `created`; true otherwise, also when it cannot be examined (not ours to see).
bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> created);

// One process held by a descriptor (a pidfd), which names it also once it has ended and its id
// went to another. A process whose first thread has ended is not over yet while its other
// threads still tear its memory down, and its program stays busy until then.
class ProcessWatch {
public:
    // Holds process `pid` when it is the one that started at `created` (when given). One that is
    // gone already is ended; one that cannot be held is asked about by its id and start time.
    ProcessWatch(std::uint32_t pid, std::optional<std::uint64_t> created);
    // True once the process has ended with all of its threads.
    bool ended() const;

private:
    Fd fd_;
    bool gone_ = false;
    std::uint32_t pid_ = 0;
    std::optional<std::uint64_t> created_;
};

}  // namespace velmora::os
