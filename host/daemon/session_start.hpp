#pragma once
// The start of a checked session grant: the grant consumed and saved before
// anything else can fail, the Windows sign-in it serves chosen and checked,
// the sign-in screen permission narrowed to what this PC allows, consent
// carried over from a hand-over or a dropped connection only to the same
// sign-in and no permission beyond what was consented to, then the session
// task started and the live session kept.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/error.hpp"
#include "engine/security/grant.hpp"
#include "host/daemon/daemon.hpp"
#include "host/daemon/session_events.hpp"

namespace velmora::daemon {

inline constexpr std::uint64_t kHandOverSeconds = 120;
inline constexpr std::uint64_t kResumeSeconds = 600;
inline constexpr std::string_view kNoCodeTarget = "Request a new support code in this Windows session";
inline constexpr std::string_view kCodeTargetMismatch =
    "Support code belongs to another Windows sign-in; request a new code";

// What the session's run is handed: consent, workers and the engine are its part.
struct GrantedSession {
    identity::Config identity;
    security::Grant grant;  // with the narrowed permissions
    security::WindowsTarget target;
    // Present for a hand-over: who handed the session over (empty when the grant names nobody).
    std::optional<std::string> handed_over_by;
    bool resume = false;
    bool password_session = false;
    std::shared_ptr<SessionControl> control;
    std::shared_ptr<DesktopSlot> desktop;
    std::shared_ptr<InputHold> input_hold;
    SessionEventPost post;
};

struct SessionStartSteps {
    // The one interactive Windows session's target.
    std::function<Result<security::WindowsTarget>()> interactive_target;
    // The target of a session while it is active, else that of the interactive session.
    std::function<Result<security::WindowsTarget>(std::uint32_t)> target_or_console;
    // Whether the target still holds (its session active, the same sign-in).
    std::function<Status(const security::WindowsTarget&)> check_target;
    // The machine policy's SignInScreenAccess: false only for a value of 0.
    std::function<bool()> sign_in_screen_allowed;
    // Posts one event of a session and waits for it; its failure is dropped.
    std::function<boost::asio::awaitable<void>(Daemon&, std::string session_id, std::string kind, std::string detail)>
        post_event;
    // The session's events as its task posts them.
    std::function<SessionEventPost(Daemon&, std::string session_id)> poster;
    // The session itself, to its end.
    std::function<boost::asio::awaitable<Status>(GrantedSession)> run;
    // The account signed in to the interactive Windows session, if any.
    std::function<std::optional<std::string>()> interactive_account;
};

// Whether consent given to an earlier session may carry over to this grant on this target:
// for the same sign-in and no permission that session lacked.
bool consent_carries_over(std::uint32_t consented_permissions, const security::WindowsTarget& consented_target,
                          std::uint32_t permissions, const security::WindowsTarget& target);

// Lets go of a live session whose task has ended, keeping what a hand-over or a resume of it
// needs; nothing while it runs.
void reap_session(Daemon& d);

// An error ends the main loop (a failed save of the consumed grant).
boost::asio::awaitable<Status> start_granted_session(Daemon& d, security::Grant grant, bool password_session,
                                                     const SessionStartSteps& steps);

}  // namespace velmora::daemon
