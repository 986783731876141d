#pragma once
// The threads of this process as the system names them.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>

#include "support/eventually.hpp"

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

// Whether every thread of this process carrying one of `names` is gone within `limit`. A listing
// of /proc/self/task can pass over a thread while others end, so gone is three listings in a row,
// 2 ms apart, without one.
inline bool threads_named_gone_within(std::initializer_list<std::string_view> names, std::chrono::milliseconds limit) {
    const auto named = [&](const std::string& got) {
        for (const auto name : names)
            if (got == name) return true;
        return false;
    };
    int clear = 0;
    return eventually(limit, [&] {
        clear = threads_where(named) == 0 ? clear + 1 : 0;
        return clear == 3;
    }, std::chrono::milliseconds(2));
}

// How many threads of this process carry a name that begins with `prefix`.
inline int threads_starting(const std::string& prefix) {
    return threads_where([&](const std::string& got) { return got.starts_with(prefix); });
}

}  // namespace velmora::test
