#pragma once
// The world a test's workers live in: a folder they may use and the Windows
// session of their user, for the tests and benches that start workers.

#include <sys/types.h>

#include <filesystem>
#include <random>
#include <string>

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

}  // namespace velmora::worker::testing
