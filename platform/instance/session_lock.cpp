#include "platform/instance/session_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "engine/paths/paths.hpp"

namespace velmora::platform {
namespace {

// A folder of this user that no one else may enter: not a link, owned by us, no group or other bits.
bool is_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

Result<std::filesystem::path> lock_folder() {
    if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/' && is_private_folder(run)) {
        return std::filesystem::path(run);
    }
    auto data = paths::local_app_data();
    if (!data) return fail("No private folder for the session lock", std::move(data.error()));
    const std::filesystem::path folder = *data / "locks";
    std::error_code ec;
    paths::create_private_folders(folder, ec);
    if (ec) return fail("Could not create the folder of the session lock: " + ec.message());
    if (!is_private_folder(folder)) return fail("The folder of the session lock is open to other accounts");
    return folder;
}

bool is_session_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

}  // namespace

Result<std::filesystem::path> SessionLock::path_of(std::string_view name) {
    const char* session = std::getenv("XDG_SESSION_ID");
    std::string id = session != nullptr && *session != '\0' ? std::string(session) : "uid" + std::to_string(::getuid());
    if (id.starts_with('.') || !std::all_of(id.begin(), id.end(), is_session_id_byte)) {
        return fail("The login session's id cannot name a lock");
    }
    auto folder = lock_folder();
    if (!folder) return fail(std::move(folder.error()));
    return *folder / (std::string(name) + "-" + id + ".lock");
}

Result<std::optional<SessionLock>> SessionLock::try_acquire(std::string_view name) {
    auto path = path_of(name);
    if (!path) return fail(std::move(path.error()));
    for (int attempt = 0;; ++attempt) {
        Fd fd(::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
        struct stat st {};
        const bool ours = fd && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                          (st.st_mode & 077) == 0;
        if (!ours) {
            // A link, or what another account (root) left: it holds nothing for this user.
            if (!fd && errno != ELOOP) return fail_errno("open the session lock");
            if (attempt > 0 || ::unlink(path->c_str()) != 0) return fail("The session lock is not this user's");
            continue;
        }
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return std::optional<SessionLock>();
            return fail_errno("lock the session lock");
        }
        return std::optional<SessionLock>(SessionLock(std::move(fd)));
    }
}

Result<bool> SessionLock::held_by(const std::filesystem::path& folder, std::string_view name,
                                  std::string_view session, unsigned uid) {
    const std::string id(session);
    if (id.empty() || id.starts_with('.') || !std::all_of(id.begin(), id.end(), is_session_id_byte))
        return fail("The login session's id cannot name a lock");
    const std::filesystem::path path = folder / (std::string(name) + "-" + id + ".lock");
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT || errno == ELOOP) return false;
        return fail_errno("open the session lock");
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != uid) return false;
    // A shared lock is refused only while the owner holds its exclusive one.
    if (::flock(fd.get(), LOCK_SH | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) return true;
        return fail_errno("test the session lock");
    }
    ::flock(fd.get(), LOCK_UN);
    return false;
}

}  // namespace velmora::platform
