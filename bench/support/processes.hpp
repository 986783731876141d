#pragma once
// Processes as /proc shows them, for the benches that measure another program and the processes
// it starts (a Viewer and its web processes): who belongs to whom, what each runs, whether one
// ended, and what it wrote last.

#include <sys/types.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmora::bench {

// Each process's parent, by its number.
inline std::map<pid_t, pid_t> parents() {
    std::map<pid_t, pid_t> out;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](unsigned char c) { return c >= '0' && c <= '9'; }))
            continue;
        std::ifstream in(entry.path() / "stat");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto close = text.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(text.c_str() + close + 1, " %c %d", &state, &parent) == 2) out[std::stoi(name)] = parent;
    }
    return out;
}

// `root` and every process below it.
inline std::vector<pid_t> tree(pid_t root) {
    const auto up = parents();
    std::vector<pid_t> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (const auto& [child, parent] : up)
            if (parent == out[i]) out.push_back(child);
    return out;
}

// The file name of the program the process runs; empty once it is gone.
inline std::string program_of(pid_t pid) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().string();
}

inline std::vector<std::string> arguments_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::vector<std::string> out;
    for (std::string arg; std::getline(in, arg, '\0');) out.push_back(arg);
    return out;
}

// The first process below `root` (or `root` itself) running the program named `name`, with
// `argument` among its arguments or, when `with` is false, without it.
inline std::optional<pid_t> find_below(pid_t root, const std::string& name, const std::string& argument = "",
                                       bool with = true) {
    for (pid_t p : tree(root)) {
        if (program_of(p) != name) continue;
        const auto args = arguments_of(p);
        if (argument.empty() || (std::find(args.begin(), args.end(), argument) != args.end()) == with) return p;
    }
    return std::nullopt;
}

// What one process holds, in kB.
struct Holding {
    long heap = 0;      // Pss_Anon: its heaps and stacks, which the kernel cannot drop
    long shared = 0;    // Pss_Shmem: the buffers it shares with the X server and the other processes
    long resident = 0;  // Rss: also the program's files, which the kernel takes back under memory pressure
    Holding& operator+=(const Holding& o) {
        heap += o.heap, shared += o.shared, resident += o.resident;
        return *this;
    }
};

// Nothing once the process is gone.
inline std::optional<Holding> holding_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    if (!in) return std::nullopt;
    Holding h;
    bool any = false;
    for (std::string line; std::getline(in, line);) {
        long kb = 0;
        if (std::sscanf(line.c_str(), "Rss: %ld kB", &kb) == 1) h.resident = kb, any = true;
        else if (std::sscanf(line.c_str(), "Pss_Anon: %ld kB", &kb) == 1) h.heap = kb;
        else if (std::sscanf(line.c_str(), "Pss_Shmem: %ld kB", &kb) == 1) h.shared = kb;
    }
    if (!any) return std::nullopt;
    return h;
}

// Whether the child has exited (a zombie until it is reaped), without reaping it: its number stays
// its own for whoever ends it.
inline bool ended(pid_t child) {
    std::ifstream in("/proc/" + std::to_string(child) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close == std::string::npos || text.compare(close, 3, ") Z") == 0;
}

// The last `bytes` of a process's log.
inline std::string tail(const std::filesystem::path& log, std::size_t bytes = 2000) {
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace velmora::bench
