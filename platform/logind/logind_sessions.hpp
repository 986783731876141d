#pragma once
// The login sessions of this PC as logind knows them, turned into the observations from which
// the engine decides why the desktop cannot be shown.
//
// How logind's view maps onto an observation:
//   - Only sessions that can show a desktop count: class "user", "greeter" or "lock-screen", in
//     state "online" or "active", and either on a seat or remote with a graphical type (x11,
//     wayland, mir). Background sessions (cron, service managers, a shell over SSH) are left
//     out, as the system's own services session is.
//   - remote: logind names a remote host and the session is graphical (a remote desktop).
//   - active: logind's active flag. logind cannot see whether the client of a remote desktop is
//     still connected and reports such sessions active, so a disconnected remote desktop looks
//     active here.
//   - has_user: a "user" or "lock-screen" session; a greeter runs as a system account.
//   - console: the session that seat0 shows now.
//   - lock_state, for the console only: "lock-screen" sessions are locked; for a graphical
//     session, logind's LockedHint (as the desktop environment reports it) gives locked or
//     unlocked; a text console, or a hint that cannot be read, is unknown.
// There is no observation of a security prompt holding the screen; the decision answers
// "secure_desktop" for an active, unlocked console session, as it is given.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/session/desktop_availability.hpp"

namespace velmora::platform {

// What logind says of one session; a query that failed leaves its field empty or false.
struct LogindSession {
    std::string id;
    std::string session_class;
    std::string type;
    std::string state;
    std::string seat;
    bool remote = false;
    bool active = false;
    std::optional<bool> locked_hint;  // read for the console session only
};

// The observations for `sessions` in listing order; `console_session` is the id of the session
// that seat0 shows (empty when there is none).
std::vector<session::SessionObservation> observe_logind_sessions(std::span<const LogindSession> sessions,
                                                                 std::string_view console_session);

// Reads the sessions through sd-login, and the console's LockedHint from logind over D-Bus.
class LogindSessionObserver final : public session::SessionObserver {
public:
    // `system_bus_address` (a D-Bus address) is for tests; empty means the system bus.
    explicit LogindSessionObserver(std::string system_bus_address = {})
        : system_bus_address_(std::move(system_bus_address)) {}

    // Fails with the errno of sd_get_sessions when the sessions cannot be listed.
    Result<std::vector<session::SessionObservation>> observe_sessions() override;

private:
    std::string system_bus_address_;
};

// Answers what a test scripted: a list of observations, or a failed listing.
class ScriptedSessionObserver final : public session::SessionObserver {
public:
    explicit ScriptedSessionObserver(Result<std::vector<session::SessionObservation>> answer)
        : answer_(std::move(answer)) {}
    void script(Result<std::vector<session::SessionObservation>> answer) { answer_ = std::move(answer); }
    Result<std::vector<session::SessionObservation>> observe_sessions() override { return answer_; }

private:
    Result<std::vector<session::SessionObservation>> answer_;
};

}  // namespace velmora::platform
