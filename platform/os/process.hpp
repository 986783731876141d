#pragma once
// Whether a recorded process still runs. A process is named by its id and, since ids are
// reused, by its start time (clock ticks after boot, the 22nd field of /proc/<pid>/stat).

#include <cstdint>
#include <optional>

namespace velmora::os {

// The start time of a running process, nothing when it is gone or unreadable.
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

// False when no such process exists, it has ended (a zombie counts as ended), or it started at
// another time than `created`; true otherwise, also when it cannot be examined (not ours to see).
bool process_is_running(std::uint32_t pid, std::optional<std::uint64_t> created);

}  // namespace velmora::os
