#pragma once
// The console a command runner starts as its own user: the shell with the
// person's clean environment, its output read by a thread of its own into a
// channel of at most 64 chunks, and its exit code delivered once.

#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/core/channel.hpp"
#include "engine/core/error.hpp"
#include "host/commands/runner_pipe.hpp"

namespace velmora::commands {

inline constexpr std::size_t kRunnerChunkQueue = 64;
inline constexpr std::string_view kRunnerShellRefused = "This PC runs PowerShell or Command Prompt";

using OutputChunks = async::Receiver<std::vector<std::uint8_t>>;

struct RunnerConsole {
    OutputChunks chunks;                   // ends once all output is read
    async::Receiver<std::int32_t> exit_code;  // one code, or the end without one
};

// Starts the request's shell (not suspended: the runner is in its job already) in
// the person's profile folder when it is a real folder, else the System folder.
Result<RunnerConsole> spawn_runner_command(const HelperRequest& request, unsigned code_page);

// Blocking: waits for room among the 64 chunks; a piece nobody will take is dropped.
// Only for plain threads.
void forward_output(async::Sender<std::vector<std::uint8_t>>& chunks, std::string_view text);

}  // namespace velmora::commands
