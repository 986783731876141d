#pragma once
// The world a test's workers live in: a folder they may use, the Windows
// session of their user, and the launcher of the tests' worker program, for
// the tests and benches that start workers.

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "host/os/launch.hpp"
#include "host/worker/start.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::worker::testing {

inline constexpr uid_t kSessionUser = 61001;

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
