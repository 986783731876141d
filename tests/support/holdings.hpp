#pragma once
// What a process holds that a session must give back, counted before and after it.

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "platform/x11/connection.hpp"

namespace velmora::testing {

// What a process holds that a session must give back: threads, descriptors, sockets (each X connection is one;
// the X layer's one connection for the process's life is left out).
struct Holdings {
    int threads = 0, fds = 0, sockets = 0;
    friend bool operator==(const Holdings&, const Holdings&) = default;
};
// Nothing held beyond `before`: a helper thread that was still ending when `before` was counted
// may be gone by now, which is no leak.
inline bool within(const Holdings& now, const Holdings& before) {
    return now.threads <= before.threads && now.fds <= before.fds && now.sockets <= before.sockets;
}
inline Holdings holdings() {
    Holdings h;
    std::error_code ec;
    for ([[maybe_unused]] const auto& t : std::filesystem::directory_iterator("/proc/self/task", ec)) ++h.threads;
    DIR* dir = ::opendir("/proc/self/fd");
    const std::string kept = std::to_string(platform::x11::kept_connection_descriptor());
    while (dirent* e = ::readdir(dir)) {
        if (e->d_name[0] == '.' || e->d_name == kept) continue;
        ++h.fds;
        struct stat st{};
        if (::fstatat(::dirfd(dir), e->d_name, &st, 0) == 0 && S_ISSOCK(st.st_mode)) ++h.sockets;
    }
    ::closedir(dir);
    return h;
}
inline std::ostream& operator<<(std::ostream& out, const Holdings& h) {
    return out << h.threads << " threads, " << h.fds << " descriptors, " << h.sockets << " sockets";
}

// Every open descriptor and what it names, for a failure's message.
inline std::string descriptors() {
    std::string out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec))
        out += e.path().filename().string() + " " + std::filesystem::read_symlink(e.path(), ec).string() + "\n";
    return out;
}

}  // namespace velmora::testing
