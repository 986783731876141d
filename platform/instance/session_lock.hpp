#pragma once
// A lock named per login session, held for as long as its owner process lives:
// an flock on a file in the user's runtime folder (XDG_RUNTIME_DIR, else a
// private folder in the user's data folder). Only the user can make entries in
// that folder, so no other account can take the lock, and the kernel releases
// it when the owner dies, so a crash never leaves it held. It stands in for a
// session-local named mutex.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"

namespace velmora::platform {

// The session bar's locks, one per login session.
inline constexpr std::string_view kHostSessionBarLock = "VelmoraHostSessionBar";
inline constexpr std::string_view kEmbeddedSessionBarLock = "VelmoraEmbeddedSessionBar";

class SessionLock {
public:
    // Locks "<folder>/<name>-<session>.lock", where the session is XDG_SESSION_ID (or the user id
    // when that is not set). Nothing when another process of this user holds it; an error when no
    // private folder or file can be had. An entry there that is not this user's own regular,
    // owner-only file holds nothing for us and is replaced.
    static Result<std::optional<SessionLock>> try_acquire(std::string_view name);
    // The lock file this process would take.
    static Result<std::filesystem::path> path_of(std::string_view name);
    // Whether a process of the account `uid` holds the lock `name` of the login session
    // `session` whose runtime folder is `folder`, as another account (root) sees it. A file that
    // is not that account's own regular file holds nothing.
    static Result<bool> held_by(const std::filesystem::path& folder, std::string_view name, std::string_view session,
                                unsigned uid);

private:
    explicit SessionLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace velmora::platform
