#pragma once
// For tests of programs run in kill-on-close jobs: the skip when this machine
// cannot make one, and the pid a fixture process writes to a file.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/os/job.hpp"

// A job needs a writable cgroup2 hierarchy (root, or a delegated subtree).
#define VELMORA_REQUIRE_JOBS()                                                                                   \
    do {                                                                                                         \
        auto velmora_probe = ::velmora::os::create_kill_on_close_job();                                          \
        if (!velmora_probe) GTEST_SKIP() << "cgroup v2 jobs are not available here: " << velmora_probe.error().chain(); \
    } while (false)

namespace velmora::testing {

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
