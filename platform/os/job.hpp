#pragma once
// Kill-on-close jobs: a cgroup v2 leaf per job under this process's own
// cgroup. Whatever a program started in the job goes on to start, however it
// detaches (setsid, double fork), stays in the leaf, and closing the job ends
// all of it with cgroup.kill. Without a writable cgroup2 hierarchy no job
// can be made, and nothing runs uncontained.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"

namespace velmora::os {

class Job {
public:
    explicit Job(std::filesystem::path leaf) : leaf_(std::move(leaf)) {}
    Job(const Job&) = delete;
    Job& operator=(const Job&) = delete;
    // Kills every process still in the job and removes the leaf.
    ~Job();

    const std::filesystem::path& leaf() const noexcept { return leaf_; }
    // The processes in the job now.
    Result<std::vector<pid_t>> processes() const;
    // Ends every process in the job; their exit code as the job reports it is `exit_code`.
    Status terminate(std::uint32_t exit_code);
    // The code of the last terminate(), nothing when the job was never terminated.
    std::optional<std::uint32_t> termination_code() const noexcept { return termination_code_; }

private:
    std::filesystem::path leaf_;
    std::optional<std::uint32_t> termination_code_;
};

// Shared by its holders; the last one to let go closes the job.
using JobHandle = std::shared_ptr<Job>;

// A new, empty job under this process's own cgroup.
Result<JobHandle> create_kill_on_close_job();
// The same below `parent`, a cgroup2 folder (tests make their own).
Result<JobHandle> create_kill_on_close_job_in(const std::filesystem::path& parent);
// Moves a process, with everything it starts from then on, into the job. A
// process started suspended (process::Process::start) is assigned before it
// is resumed, so nothing of its program runs outside the job.
Status assign_to_job(const JobHandle& job, pid_t pid);

// This process's own cgroup folder: the cgroup2 mount of /proc/self/mountinfo
// joined with the "0::" line of /proc/self/cgroup.
Result<std::filesystem::path> own_cgroup();
// The folder of `group`, a path of the cgroup2 hierarchy ("/user.slice/user-1000.slice").
Result<std::filesystem::path> cgroup2_folder(std::string_view group);
// The folder of `group` in systemd's named v1 hierarchy (the hybrid layout); none without one.
Result<std::optional<std::filesystem::path>> systemd_named_folder(std::string_view group);
// Moves `pid` into `group` of systemd's named v1 hierarchy where one is mounted (the hybrid
// layout, where sd-login reads a process's session from that hierarchy); nothing without one.
Status join_systemd_named_group(pid_t pid, std::string_view group);

}  // namespace velmora::os
