#include "platform/os/job.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace velmora::os {
namespace {

Status write_file(const std::filesystem::path& file, const std::string& text) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail_errno("Could not open " + file.string());
    const ssize_t n = ::write(fd, text.data(), text.size());
    const int code = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(text.size())) {
        return std::unexpected(Error::platform("Could not write " + file.string(), n < 0 ? code : EIO));
    }
    return {};
}

// Whether the leaf has no process left, from its cgroup.events.
bool populated(const std::filesystem::path& leaf) {
    std::ifstream in(leaf / "cgroup.events");
    std::string key;
    int value = 0;
    while (in >> key >> value) {
        if (key == "populated") return value != 0;
    }
    return false;
}

}  // namespace

namespace {

// The mount point of the hierarchy of `type` whose super options hold `option` (any when empty),
// mounted at its root.
std::optional<std::filesystem::path> hierarchy_mount(std::string_view type, std::string_view option) {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // Fields: id parent dev root mountpoint options [optional...] - type source super
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream after(line.substr(dash + 3));
        std::string kind, source, super;
        after >> kind >> source >> super;
        if (kind != type) continue;
        if (!option.empty() && ("," + super + ",").find("," + std::string(option) + ",") == std::string::npos) continue;
        std::istringstream before(line.substr(0, dash));
        std::string id, parent, dev, root, point;
        before >> id >> parent >> dev >> root >> point;
        if (root != "/") continue;
        return std::filesystem::path(point);
    }
    return std::nullopt;
}

// `group` as a relative path, refused unless it is an absolute cgroup path without "." or "..".
std::optional<std::filesystem::path> group_below(std::string_view group) {
    if (group.empty() || group.front() != '/') return std::nullopt;
    const std::filesystem::path relative = std::filesystem::path(group).relative_path();
    for (const auto& part : relative)
        if (part == "." || part == "..") return std::nullopt;
    return relative;
}

}  // namespace

Result<std::filesystem::path> cgroup2_folder(std::string_view group) {
    const auto mount = hierarchy_mount("cgroup2", {});
    if (!mount) return std::unexpected(Error::platform("No cgroup2 hierarchy is mounted", ENOENT));
    const auto relative = group_below(group);
    if (!relative) return std::unexpected(Error::platform("Not a cgroup path: " + std::string(group), EINVAL));
    return relative->empty() ? *mount : *mount / *relative;
}

Result<std::filesystem::path> own_cgroup() {
    std::ifstream groups("/proc/self/cgroup");
    std::string line;
    while (std::getline(groups, line)) {
        if (line.starts_with("0::")) return cgroup2_folder(line.substr(3));
    }
    if (!hierarchy_mount("cgroup2", {})) return std::unexpected(Error::platform("No cgroup2 hierarchy is mounted", ENOENT));
    return std::unexpected(Error::platform("This process is in no cgroup2 group", ENOENT));
}

Result<std::optional<std::filesystem::path>> systemd_named_folder(std::string_view group) {
    const auto relative = group_below(group);
    if (!relative) return std::unexpected(Error::platform("Not a cgroup path: " + std::string(group), EINVAL));
    const auto mount = hierarchy_mount("cgroup", "name=systemd");
    if (!mount) return std::optional<std::filesystem::path>{};
    return std::optional<std::filesystem::path>(*mount / *relative);
}

Status join_systemd_named_group(pid_t pid, std::string_view group) {
    auto folder = systemd_named_folder(group);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!*folder) return {};
    if (Status s = write_file(**folder / "cgroup.procs", std::to_string(pid)); !s)
        return std::unexpected(s.error().context("Could not put the process in its session"));
    return {};
}

Result<JobHandle> create_kill_on_close_job() {
    auto parent = own_cgroup();
    if (!parent) return std::unexpected(parent.error().context("Could not create a job"));
    return create_kill_on_close_job_in(*parent);
}

Result<JobHandle> create_kill_on_close_job_in(const std::filesystem::path& parent) {
    static std::atomic<std::uint64_t> next{0};
    std::filesystem::path leaf;
    // A leaf of that name may be left by an earlier process of the same number that died before
    // removing it; it is passed over, never taken or removed (it may hold another namespace's work).
    for (int tries = 0;; ++tries) {
        leaf = parent / ("velmora-job-" + std::to_string(::getpid()) + "-" + std::to_string(next.fetch_add(1)));
        if (::mkdir(leaf.c_str(), 0755) == 0) break;
        if (errno != EEXIST || tries == 1000) return fail_errno("Could not create a job");
    }
    // A folder of a cgroup2 hierarchy has cgroup.kill; anything else is no job.
    if (::access((leaf / "cgroup.kill").c_str(), W_OK) != 0) {
        const int code = errno;
        ::rmdir(leaf.c_str());
        return std::unexpected(Error::platform("Could not create a job: cgroup.kill is missing", code));
    }
    return std::make_shared<Job>(leaf);
}

Status assign_to_job(const JobHandle& job, pid_t pid) {
    if (!job) return fail("No job to assign the process to");
    if (Status s = write_file(job->leaf() / "cgroup.procs", std::to_string(pid)); !s) {
        return std::unexpected(s.error().context("Could not put the process in its job"));
    }
    return {};
}

Result<std::vector<pid_t>> Job::processes() const {
    std::ifstream in(leaf_ / "cgroup.procs");
    if (!in) return std::unexpected(Error::platform("Could not read the job's processes", ENOENT));
    std::vector<pid_t> out;
    pid_t pid = 0;
    while (in >> pid) out.push_back(pid);
    return out;
}

Status Job::terminate(std::uint32_t exit_code) {
    termination_code_ = exit_code;
    return write_file(leaf_ / "cgroup.kill", "1");
}

Job::~Job() {
    (void)write_file(leaf_ / "cgroup.kill", "1");
    // The leaf can go once its last process is gone; the kill is asynchronous.
    for (int i = 0; i < 1000 && populated(leaf_); ++i) {
        const int fd = ::open((leaf_ / "cgroup.events").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        pollfd p{fd, POLLPRI, 0};
        ::poll(&p, 1, 10);
        ::close(fd);
    }
    ::rmdir(leaf_.c_str());
}

}  // namespace velmora::os
