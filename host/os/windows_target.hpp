#pragma once
// The Windows session and sign-in a support session, a pause or a grant
// applies to, and the checks that it still holds.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/blocking.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/security/grant.hpp"
#include "platform/os/sessions.hpp"

namespace velmora::os {

using security::WindowsTarget;

// One entry of the session list.
struct WindowsSession {
    std::string epoch;
    std::string label;
    std::uint32_t session_id = 0;
    bool is_console = false;
    friend bool operator==(const WindowsSession&, const WindowsSession&) = default;
};

inline constexpr std::size_t kMaxWindowsSessions = 32;
inline constexpr std::chrono::milliseconds kTargetMemory{500};

// The epoch of a token: its user's SID and its logon.
Result<std::string> sign_in_epoch(const SessionToken& token);
Result<WindowsTarget> windows_target_of_session(SessionProvider& provider, std::uint32_t session_id);
// The session's target while it is active, else that of the one interactive session.
Result<WindowsTarget> windows_target_or_console(SessionProvider& provider, std::uint32_t session_id);
// Needs the LocalSystem service.
Result<std::vector<WindowsSession>> list_windows_sessions(SessionProvider& provider);

// A target that is checked again and again; a successful check is trusted for 500 ms.
class TargetGuard {
public:
    TargetGuard(WindowsTarget target, bool use_session_token, const Clock& clock)
        : target_(std::move(target)), use_session_token_(use_session_token), clock_(&clock) {}

    const WindowsTarget& target() const noexcept { return target_; }
    bool use_session_token() const noexcept { return use_session_token_; }
    // A successful check less than 500 ms ago (or a clock that went back since).
    bool checked_recently() const;

private:
    friend Status check_windows_target_cached(SessionProvider& provider, TargetGuard& guard);
    WindowsTarget target_;
    bool use_session_token_;
    const Clock* clock_;
    mutable std::mutex lock_;
    std::optional<std::chrono::steady_clock::time_point> last_ok_;
};

// Succeeds while the guard's session is active and its sign-in unchanged.
Status check_windows_target(SessionProvider& provider, const TargetGuard& guard, bool use_session_token);
// As check_windows_target, at most once per 500 ms; a failure forgets the last success.
Status check_windows_target_cached(SessionProvider& provider, TargetGuard& guard);
// The asynchronous form: at once when checked recently, else the cached check as a job of the
// blocking pool; a check that throws is an error.
boost::asio::awaitable<Status> check_windows_target_async(SessionProvider& provider, TargetGuard& guard,
                                                          const async::BlockingPool& blocking);

}  // namespace velmora::os
