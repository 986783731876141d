#pragma once
// The world a test's workers live in: a folder they may use, the Windows
// session of their user, and the launcher of the tests' worker program, for
// the tests and benches that start workers.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>

#include "engine/core/fd.hpp"
#include "host/worker/start.hpp"
#include "platform/os/job.hpp"
#include "platform/os/launch.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::worker::testing {

inline constexpr uid_t kSessionUser = 61001;

// The session's scope among the cgroups, where its workers' leaves go and whose name sd-login
// reads the session from. It is one folder for every test process of a cgroup (ctest runs them
// all in one), so the tests that start workers take it one at a time, and none removes it under
// another; it goes when the holder does. Where systemd's named hierarchy is mounted beside
// cgroup2 the scope is made there too, at the same group, as a session record's scope names both.
class SessionScope {
public:
    SessionScope() : lock_(::open("/tmp/velmora-session-scope.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
        if (!lock_ || ::flock(lock_.get(), LOCK_EX) != 0) {
            error_ = "the session scope's lock cannot be taken";
            return;
        }
        auto own = os::own_cgroup();
        if (!own) {
            error_ = own.error().chain();
            return;
        }
        path_ = *own / "session-2.scope";
        std::error_code ec;
        std::filesystem::create_directory(path_, ec);
        if (ec) {
            error_ = "the session scope cannot be made: " + ec.message();
            return;
        }
        std::ifstream groups("/proc/self/cgroup");
        for (std::string line; std::getline(groups, line);)
            if (line.starts_with("0::")) group_ = (line.size() > 4 ? line.substr(3) : "") + "/session-2.scope";
        if (auto named = os::systemd_named_folder(group_); named && *named) {
            named_ = **named;
            std::filesystem::create_directories(named_, ec);
            if (ec) error_ = "the session scope cannot be made in systemd's hierarchy: " + ec.message();
        }
    }
    ~SessionScope() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove(path_, ec);
        if (!named_.empty()) std::filesystem::remove(named_, ec);
    }
    SessionScope(const SessionScope&) = delete;
    SessionScope& operator=(const SessionScope&) = delete;

    // Empty once the scope is held.
    const std::string& error() const { return error_; }
    const std::filesystem::path& path() const { return path_; }
    // The scope as a session record names it ("/…/session-2.scope").
    const std::string& group() const { return group_; }

private:
    Fd lock_;
    std::filesystem::path path_;
    std::filesystem::path named_;
    std::string group_;
    std::string error_;
};

// A folder for the workers' world, which the session's user may read and write in: short, as
// socket paths must be.
inline std::filesystem::path workers_folder(const std::string& prefix) {
    namespace fs = std::filesystem;
    fs::path folder = fs::path("/tmp") / (prefix + std::to_string(std::random_device{}() % 1000000));
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit);
    return folder;
}

// Windows session 2, the console's, with the session's user signed in on `display`.
inline os::SessionRecord user_session(const std::string& display, const std::filesystem::path& runtime_dir) {
    os::SessionRecord user;
    user.id = 2;
    user.uid = kSessionUser;
    user.active = true;
    user.console = true;
    user.display = display;
    user.runtime_dir = runtime_dir.string();
    user.created_us = 77;
    user.user_name = "worker-test";
    return user;
}

// Launches the tests' worker program (velmora-test-worker in `binary_dir`) for the workers'
// world in `folder` (its "sessions" table and "input-desktop" file), with this process as the
// pipes' server and the leaves below `options`'s parent; `launched` hears of each process.
inline WorkerLauncher test_worker_launcher(os::SessionProvider& sessions, std::filesystem::path binary_dir,
                                           std::filesystem::path folder, os::LaunchOptions options,
                                           std::function<void(const os::LaunchedProcess&)> launched) {
    return [&sessions, binary_dir = std::move(binary_dir), folder = std::move(folder), options = std::move(options),
            launched = std::move(launched)](std::uint32_t session_id, bool as_system, std::string_view base_name) {
        const std::string arguments = std::string(base_name) + " " + folder.string() + " " +
                                      (folder / "sessions").string() + " " + (folder / "input-desktop").string() +
                                      " " + std::to_string(::getpid());
        auto started = os::launch_in_session(sessions, session_id, as_system, binary_dir / "tests" / "velmora-test-worker",
                                             arguments, false, options);
        if (started) launched(*started);
        return started;
    };
}

}  // namespace velmora::worker::testing
