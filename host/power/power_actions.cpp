#include "host/power/power_actions.hpp"

#include "engine/manage/describe.hpp"
#include "host/os/windows_target.hpp"
#include "platform/logind/lock_session.hpp"
#include "platform/os/account.hpp"

namespace velmora::power {
namespace {

Status check_target(const PowerRequestServices& s, const security::WindowsTarget& target) {
    return os::check_windows_target(*s.sessions, os::TargetGuard(target, true, *s.clock), true);
}

// The session to sign out: the one named, or on a PC that is not enrolled the one at the screen.
Result<security::WindowsTarget> sign_out_target(const PowerRequestServices& s, const Offer& request) {
    if (request.windows_target) return *request.windows_target;
    if (!request.password_seal) return fail("No Windows sign-in named");
    auto id = os::interactive_session_id(*s.sessions);
    if (!id) return fail(std::move(id.error()));
    auto target = os::windows_target_of_session(*s.sessions, *id);
    if (!target) return fail(std::move(target.error()));
    if (target->epoch == security::sign_in_screen_epoch(*id)) return fail("No one is signed in to Windows on this PC");
    return target;
}

}  // namespace

std::string describe_power_request(const Offer& request) {
    const std::string_view word = request.kind == "restart" ? "Restart" : request.kind == "shutdown" ? "Shut down" : "Sign out";
    return std::string(word) + " without a session, requested by " + manage::ellipsize(request.requested_by, 120) +
           "; request " + request.id;
}

std::string power_request_notice(const Offer& request) {
    const std::string_view tail =
        request.kind == "shutdown"  ? " is shutting down this PC in 1 minute. Please save your work."
        : request.kind == "restart" ? " is restarting this PC in 1 minute. Please save your work."
                                    : " is signing you out of Windows in 30 seconds. Please save your work now.";
    return "Velmora: " + manage::ellipsize(request.requested_by, 80) + std::string(tail);
}

Status run_power_request(const PowerRequestServices& s, std::string_view host_id, const Offer& request) {
    const std::string event = "host=" + std::string(host_id) + " power=" + request.id + " event=host.power " +
                              describe_power_request(request);
    const Status audited = s.log != nullptr ? audit::report_event(*s.log, event) : Status(fail("No event log"));
    if (!audited) return fail("Windows audit failed: " + audited.error().message());
    const std::string notice = power_request_notice(request);
    if (request.kind == "restart" || request.kind == "shutdown") {
        return os::initiate_shutdown(s.shutdown, request.kind == "restart", kPowerRequestGrace, notice,
                                     os::OtherSessions::kForceAfterRefusal);
    }
    if (request.kind != "logoff") return fail("Unknown verified power request");
    if (s.sessions == nullptr) return fail("No Windows sessions can be listed");
    auto target = sign_out_target(s, request);
    if (!target) return fail(std::move(target.error()));
    if (auto checked = check_target(s, *target); !checked) return checked;
    if (s.prompts != nullptr)
        os::show_session_notice(*s.prompts, target->id, "Velmora", notice,
                                static_cast<std::uint32_t>(kSignOutWait.count()));
    if (s.sleep) s.sleep(kSignOutWait);
    if (auto checked = check_target(s, *target); !checked) return checked;
    if (!s.sign_out) return fail("Windows refused the sign-out");
    return s.sign_out(target->id);
}

Status sign_out_session(os::SessionProvider& sessions, const std::string& bus_address, std::uint32_t session_id) {
    if (auto system = os::require_local_system(); !system) return system;
    auto listed = sessions.sessions();
    if (!listed) return fail("Windows refused the sign-out", std::move(listed.error()));
    for (const os::SessionRecord& r : *listed)
        if (r.id == session_id) {
            auto ended = platform::terminate_logind_session(bus_address, r.name);
            if (!ended) return fail("Windows refused the sign-out", std::move(ended.error()));
            return {};
        }
    return fail("Windows refused the sign-out", Error("Selected Windows session ended"));
}

std::optional<std::string> power_request_refusal(const security::Policy& policy, bool paused) {
    if (paused) return std::string(kPausedRefusal);
    if (policy.stopped) return std::string(kStoppedRefusal);
    if (policy.mode == "Unattended") {
        if ((policy.permissions & kRestartPermissions) == kRestartPermissions) return std::nullopt;
        return std::string(kPolicyRefusal);
    }
    if (policy.mode == "Off") return std::string(kStoppedRefusal);
    return std::string(kPolicyRefusal);
}

Status restart_for_technician(os::Shutdown& shutdown) {
    return os::initiate_shutdown(shutdown, true, kTechnicianGrace, kTechnicianNotice, os::OtherSessions::kRefuse);
}

Status request_gentle_restart(os::Shutdown& shutdown) {
    return os::initiate_shutdown(shutdown, true, kGentleGrace, kGentleNotice, os::OtherSessions::kRefuse);
}

}  // namespace velmora::power
