#pragma once
// A lock named per login session, held for as long as its owner process lives:
// an abstract Unix socket bound to the name and the session's id. The kernel
// releases it when the owner dies, so a crash never leaves it stale (a PID file
// would). It stands in for a session-local named mutex.

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/core/fd.hpp"

namespace velmora::platform {

class SessionLock {
public:
    // Binds "\0<name>-<session>", where the session is XDG_SESSION_ID (or the user id when that
    // is not set). Nothing when another process holds it; an error when the socket fails.
    static Result<std::optional<SessionLock>> try_acquire(std::string_view name);
    // The full abstract name this process would bind.
    static std::string address_of(std::string_view name);

private:
    explicit SessionLock(Fd fd) : fd_(std::move(fd)) {}
    Fd fd_;
};

}  // namespace velmora::platform
