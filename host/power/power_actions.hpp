#pragma once
// What the Host does with power itself: the reasons it declines a server's
// power request, the restart a session's technician asks for, and the gentle
// restart of a signed Host action. The last two promise that nobody's unsaved
// work is forced closed, so they are refused while other people are signed in.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <functional>

#include "engine/audit/event_log.hpp"
#include "engine/core/clock.hpp"
#include "engine/core/error.hpp"
#include "engine/security/policy.hpp"
#include "host/os/session_messages.hpp"
#include "host/power/power_requests.hpp"
#include "platform/power/shutdown.hpp"

namespace velmora::power {

inline constexpr std::string_view kPausedRefusal = "Remote access is paused on this PC";
inline constexpr std::string_view kStoppedRefusal = "Remote access to this client is stopped";
inline constexpr std::string_view kPolicyRefusal = "The client's policy does not allow restarting PCs without a session";
// View screen, control keyboard and mouse, elevated applications with restart.
inline constexpr std::uint32_t kRestartPermissions = 0x43;

inline constexpr std::chrono::seconds kTechnicianGrace{20};
inline constexpr std::string_view kTechnicianNotice =
    "Velmora: your technician is restarting this PC and will reconnect automatically. Please save your work. "
    "Applications with unsaved work will not be forced closed.";
inline constexpr std::chrono::seconds kGentleGrace{30};
inline constexpr std::string_view kGentleNotice =
    "Velmora: your technician requested a restart. Please save your work. Applications with unsaved work will not "
    "be forced closed.";

// The first rule that applies: paused, stopped, then the mode ("Unattended" with all three
// permissions passes, "Off" is stopped, any other mode is not allowed); names compared exactly.
std::optional<std::string> power_request_refusal(const security::Policy& policy, bool paused);

inline constexpr std::chrono::seconds kPowerRequestGrace{60};
inline constexpr std::chrono::seconds kSignOutWait{30};

// "Restart without a session, requested by NAME; request ID" and its kin.
std::string describe_power_request(const Offer& request);
// "Velmora: NAME is restarting this PC in 1 minute. Please save your work." and its kin.
std::string power_request_notice(const Offer& request);

// What carrying out a power request works with; there is always a shutdown layer to ask.
struct PowerRequestServices {
    explicit PowerRequestServices(os::Shutdown& shutdown_layer) : shutdown(shutdown_layer) {}
    os::Shutdown& shutdown;
    audit::EventLog* log = nullptr;
    os::SessionProvider* sessions = nullptr;
    os::PromptBroker* prompts = nullptr;
    std::function<void(std::chrono::seconds)> sleep;
    // Signs the session's user out without waiting: os::sign_out_session.
    std::function<Status(std::uint32_t session_id)> sign_out;
    const Clock* clock = &system_clock();
};

// Blocking: the audit event first (nothing else happens when it fails), then the restart or
// shut down at 60 s, or the sign-out after its notice and 30 s, the target checked before and
// after the wait.
Status run_power_request(const PowerRequestServices& services, std::string_view host_id, const Offer& request);

// logind's TerminateSession for the session with this id, on the bus at `bus_address`.
Status sign_out_session(os::SessionProvider& sessions, const std::string& bus_address, std::uint32_t session_id);

// Restart in 20 seconds with the technician's notice; blocking.
Status restart_for_technician(os::Shutdown& shutdown);
// Restart in 30 seconds without forcing anything closed; blocking.
Status request_gentle_restart(os::Shutdown& shutdown);

}  // namespace velmora::power
