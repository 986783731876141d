#pragma once
// Who may resume remote access and who may end the support session, as the
// status pipe checks before it asks and the main loop checks again when it acts.

#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/daemon.hpp"
#include "host/identity/config.hpp"

namespace velmora::daemon {

inline constexpr std::string_view kResumeRefused =
    "Another Windows user paused remote access. Only they or an administrator can resume it.";
inline constexpr std::string_view kEndSessionRefused =
    "Only the Windows user receiving support or an administrator can end this session";
inline constexpr std::string_view kSessionAlreadyEnded = "This support session has already ended";

// The support session in progress and the sign-in it serves.
struct CurrentSession {
    std::string id;
    security::WindowsTarget target;
};

// Nobody paused, an administrator, the pauser's sign-in, or the pauser's SID (ASCII case
// ignored).
Status check_resume_allowed(const std::optional<identity::PausedBy>& paused_by, const Requester& requester);
// The session in progress with this id, asked by an administrator or its own sign-in.
Status check_end_session_right(const std::optional<CurrentSession>& current, const Requester& requester,
                               std::string_view session_id);

}  // namespace velmora::daemon
