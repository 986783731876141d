#pragma once
// The PC's processes for management: the list with owner, memory, processor
// share and start time, and ending one process unless that would stop the
// system or the Host itself. A process is held by a pidfd from its checks to
// its end, so a pid that another process took meanwhile is never ended.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/manage/list.hpp"

namespace velmora::manage {

// Asked after every refusal, just before a process is ended or a service
// controlled: the management dispatcher's always goes ahead; signed tool
// commands bring their own.
using GoAheadCheck = std::function<Status()>;
inline Status always_go_ahead() { return {}; }

inline constexpr std::size_t kMaxListedProcesses = 4096;

// Every row of the list, sorted by lower-cased name then pid. Samples the
// processor times of all processes once, 500 ms apart.
Result<std::vector<json::Value>> collect_processes();

// A page of the list cached under `key`.
Result<json::Value> process_list(ManageState& state, std::string_view key, std::uint32_t offset);

// The process's creation time as the decimal text of its FILETIME value (100 ns
// intervals since 1601); nothing when the process cannot be read.
std::optional<std::string> process_start_time(std::uint32_t pid);

// {"ended": bool}: ended within five seconds of being killed. `start_time`,
// when given, must be the process's own, so a listed row ends only its process.
Result<json::Value> end_process(std::uint32_t pid, std::string_view name, const std::optional<std::string>& start_time,
                                const GoAheadCheck& go_ahead);

}  // namespace velmora::manage
