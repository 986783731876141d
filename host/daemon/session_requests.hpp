#pragma once
// The session requests of a heartbeat answer while no session is live: at
// most one pending request looked at per pass, its grant opened with the
// issuer's key and verified, a used grant dropped without a word, a refusal
// told to the server and remembered for 240 s. A grant that asks for the PC's
// own password is checked against it first; only cheap checks come before
// the key derivation, and a sealed password is never accepted twice.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/grants/replay_guard.hpp"
#include "engine/json/value.hpp"
#include "engine/pc_password/verifier.hpp"
#include "engine/security/grant.hpp"
#include "engine/security/policy.hpp"
#include "host/daemon/daemon.hpp"

namespace velmora::daemon {

inline constexpr std::uint64_t kRefusalSeconds = 240;
inline constexpr std::uint64_t kUsedNonceSeconds = 600;
inline constexpr std::uint64_t kPasswordAgeSeconds = 300;
inline constexpr std::uint64_t kPasswordAheadSeconds = 30;
inline constexpr std::uint64_t kLockoutSeconds = 900;
inline constexpr std::size_t kLockoutFailures = 5;

inline constexpr std::string_view kMissingSessionGrant = "Missing session grant";
inline constexpr std::string_view kNoPasswordNow = "This PC does not take its password now";
inline constexpr std::string_view kNoPasswordSet = "This PC has no password set";
inline constexpr std::string_view kPasswordMissing = "The PC's password did not arrive";
inline constexpr std::string_view kPasswordNotThisSession = "The password does not belong to this session";
inline constexpr std::string_view kPasswordTooOld = "The password was entered too long ago; connect again";
inline constexpr std::string_view kPasswordUsed = "This password was already used for a session; connect again";
inline constexpr std::string_view kWrongPassword = "Wrong PC password";
inline constexpr std::string_view kLockedOutSuffix = "; password access is stopped for 15 minutes";

// What the handler calls of other modules.
struct SessionRequestSteps {
    // Posts one event of a session and waits for it; a failure is not the caller's concern.
    std::function<boost::asio::awaitable<void>(Daemon&, std::string session_id, std::string kind, std::string detail)>
        post_event;
    // The start of a checked grant (a PC password session or not); an error ends the main loop.
    std::function<boost::asio::awaitable<Status>(Daemon&, security::Grant, bool password_session)> start_session;
    // Whether a support code's target no longer holds (none counts as gone).
    std::function<bool(const std::optional<security::WindowsTarget>&)> target_invalid;
    // The one interactive Windows session's target.
    std::function<Result<security::WindowsTarget>()> interactive_target;
    // Asks the server for a new support code for the target.
    std::function<boost::asio::awaitable<ApiResult<void>>(Daemon&, security::WindowsTarget)> request_code;
};

// An opening error unchanged, else the grant once it passes every check and was admitted.
Result<security::Grant> verify_session_grant(Result<security::Grant> opened, grants::ReplayGuard& guard,
                                             const security::Policy& policy, std::uint64_t now);

// Whether the PC's password may be tried now: one is set, and no lock-out runs.
Status password_may_be_tried(const Daemon& d, std::uint64_t now);
// An opened password's age (at most 300 s old, 30 s ahead) and single use; `too_old` and `used`
// are the refusals' texts, which session and power requests word apart.
Status check_password_use(const identity::Config& config, const pc_password::Payload& opened, std::uint64_t now,
                          std::string_view too_old, std::string_view used);
// The opened password against the stored one, on the blocking pool: its nonce marked used (saved
// by the caller's next save), a wrong one counted towards the lock-out, a right one clearing the
// count. The refusal's text, or success.
boost::asio::awaitable<Status> verify_opened_password(Daemon& d, pc_password::Payload opened, std::uint64_t now);
// Counts a wrong PC password now; true when it starts a lock-out (the fifth within 900 s).
bool record_wrong_password(PasswordLockout& lockout, std::uint64_t now);

// The handler of the answer's "sessions" list with no live session; an error ends the main loop.
boost::asio::awaitable<Status> handle_session_requests(Daemon& d, const json::Value& sessions,
                                                       const SessionRequestSteps& steps);

}  // namespace velmora::daemon
