#pragma once
// A signed command's console run as the service: the shell started suspended
// inside a kill-on-close job, with standard input from the null device,
// standard output and error on one pipe, the System folder as working folder
// and the clean environment sorted by name, and the thread
// "tarnis-command-output" filling the run's output from the pipe.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/commands/output_limits.hpp"
#include "engine/commands/shell.hpp"
#include "engine/core/error.hpp"
#include "engine/process/child.hpp"
#include "platform/os/job.hpp"

namespace velmora::commands {

inline constexpr std::string_view kResumeProcessFailed = "Windows could not resume the process";

struct ConsoleProcess {
    os::JobHandle job;
    std::shared_ptr<std::atomic<bool>> output_done;  // set once the last output was appended
    process::Process process;                        // suspended until resume()

    Status resume();
    // Ends the process and everything started in its job; a failure is ignored.
    void end_job() noexcept;
};

// The pairs sorted by name, ASCII letters compared as upper case, a shorter name first.
void sort_environment(std::vector<std::pair<std::string, std::string>>& environment);

// `job_parent`: the cgroup folder of the job; empty: this process's own.
Result<ConsoleProcess> spawn_console_command(Shell shell, std::string_view text, std::shared_ptr<RunOutput> output,
                                             unsigned code_page, const std::filesystem::path& job_parent = {});

}  // namespace velmora::commands
