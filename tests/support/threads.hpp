#pragma once
// The threads of this process as the system names them.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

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

// How many threads of this process carry a name that begins with `prefix`.
inline int threads_starting(const std::string& prefix) {
    return threads_where([&](const std::string& got) { return got.starts_with(prefix); });
}

}  // namespace velmora::test
