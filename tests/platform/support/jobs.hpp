#pragma once
// For tests of programs run in kill-on-close jobs: the skip when this machine
// cannot make one, this process's job leaves, and the pid a fixture process writes to a file.

#include <gtest/gtest.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/job.hpp"

// A job needs a writable cgroup2 hierarchy (root, or a delegated subtree).
#define VELMORA_REQUIRE_JOBS()                                                                                   \
    do {                                                                                                         \
        auto velmora_probe = ::velmora::os::create_kill_on_close_job();                                          \
        if (!velmora_probe) GTEST_SKIP() << "cgroup v2 jobs are not available here: " << velmora_probe.error().chain(); \
    } while (false)

namespace velmora::testing {

// This process's job leaves (their names hold its pid): tests running beside it make their own.
inline std::vector<std::filesystem::path> own_job_leaves() {
    std::vector<std::filesystem::path> out;
    auto own = ::velmora::os::own_cgroup();
    if (!own) return out;
    const std::string prefix = "velmora-job-" + std::to_string(::getpid()) + "-";
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(*own, ec))
        if (e.is_directory(ec) && e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

// The pid in `file` once a fixture has written it; -1 when none came within 5 seconds.
inline pid_t wait_for_pid(const std::filesystem::path& file) {
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(file);
        pid_t pid = 0;
        if (in >> pid && pid > 0) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

}  // namespace velmora::testing
