#pragma once
// The threads of this process as the system names them.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace velmora::test {

// How many threads of this process carry a name that `match` accepts.
template <class Match>
int threads_where(Match match) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        if (std::getline(comm, got) && match(got)) ++n;
    }
    return n;
}

// How many threads of this process carry `name`.
inline int threads_named(const std::string& name) {
    return threads_where([&](const std::string& got) { return got == name; });
}

// Whether every thread of this process named `name` is gone within `limit`. A listing of
// /proc/self/task can pass over a thread while others end, so gone is three listings in a row,
// 10 ms apart, without one.
inline bool threads_named_gone_within(const std::string& name, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (int clear = 0;;) {
        clear = threads_named(name) == 0 ? clear + 1 : 0;
        if (clear == 3) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// How many threads of this process carry a name that begins with `prefix`.
inline int threads_starting(const std::string& prefix) {
    return threads_where([&](const std::string& got) { return got.starts_with(prefix); });
}

}  // namespace velmora::test
