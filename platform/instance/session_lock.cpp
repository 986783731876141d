#include "platform/instance/session_lock.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace velmora::platform {

std::string SessionLock::address_of(std::string_view name) {
    const char* session = std::getenv("XDG_SESSION_ID");
    std::string id = session != nullptr && *session != '\0' ? std::string(session) : "uid" + std::to_string(::getuid());
    return std::string(name) + "-" + id;
}

Result<std::optional<SessionLock>> SessionLock::try_acquire(std::string_view name) {
    const std::string address = address_of(name);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    if (address.size() + 1 > sizeof sa.sun_path) return fail("The session lock's name is too long");
    // Abstract namespace: a leading zero byte, no file on disk.
    std::memcpy(sa.sun_path + 1, address.data(), address.size());
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail_errno("socket");
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + address.size());
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&sa), length) != 0) {
        if (errno == EADDRINUSE) return std::optional<SessionLock>();
        return fail_errno("bind the session lock");
    }
    return std::optional<SessionLock>(SessionLock(std::move(fd)));
}

}  // namespace velmora::platform
