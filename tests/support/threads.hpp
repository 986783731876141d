#pragma once
// The threads of this process as the system names them.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace velmora::test {

// How many threads of this process carry `name`.
inline int threads_named(const std::string& name) {
    int n = 0;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string got;
        if (std::getline(comm, got) && got == name) ++n;
    }
    return n;
}

}  // namespace velmora::test
