// The privacy screen, tool and restart requests.

#include "engine/audit/event_names.hpp"
#include "engine/core/utf8.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/host/requests.hpp"
#include "engine/session/permissions.hpp"

namespace velmora::session::host {

namespace {

constexpr std::uint32_t kViewInputElevated = kPermissionViewAndInput | kPermissionElevated;

constexpr std::string_view kPrivacyOnDetail =
    "Privacy screen shown; the PC's own keyboard and mouse blocked until Ctrl+Alt+Delete";
constexpr std::string_view kPrivacyOffDetail = "Privacy screen removed";
constexpr std::string_view kRebootDetail = "Restart Windows with automatic sign-in (Automatic Restart Sign-On)";
constexpr std::string_view kSafeModeDetail =
    "Restart Windows once in Safe Mode with Networking; the next restart is normal";
constexpr std::string_view kRestartRequestedDetail =
    "Technician asked to restart the PC; this only ever returns to the person signed in now";
constexpr std::string_view kRestartConsentedDetail = "The person at the PC consented; Pellwin is restarting";
constexpr std::string_view kRestartDeclinedDetail =
    "The person at the PC declined the restart, or did not answer in time";

DesktopResult failed(std::string_view text) { return fail(std::string(text)); }
DesktopResult failed(const Error& error) { return fail(error); }

// The shared steps: the permission check's outcome, the capability, the
// audit event and the PC side's answer; the first failure is the outcome.
asio::awaitable<DesktopResult> carry_out(Status allowed, bool capable, std::string_view refusal,
                                         std::string_view event, std::string_view detail, Command command,
                                         RequestContext& context, HostSession& s) {
    if (!allowed) co_return failed(allowed.error());
    if (!capable) co_return failed(refusal);
    auto recording = record(event, detail, context, s);
    Status recorded = co_await std::move(recording);
    if (!recorded) co_return failed(recorded.error());
    auto asking = ask(s, std::move(command));
    DesktopResult outcome = co_await std::move(asking);
    co_return outcome;
}

Status permitted(const RequestContext& context, std::uint32_t bits, const HostSession& s) {
    auto now = context.access.check(bits, *s.clock);
    if (!now) return fail(std::move(now.error()));
    return {};
}

constexpr bool is_elevated_tool(ToolName tool) {
    return tool == ToolName::DiskCleanup || tool == ToolName::PowerShellAdmin ||
           tool == ToolName::CommandPromptAdmin || tool == ToolName::RegistryEditor;
}

}  // namespace

asio::awaitable<Status> record(std::string_view name, std::string_view detail, RequestContext& context,
                               HostSession& s) {
    auto recording = audit(std::string(name), std::string(detail), context.audit, s.timeouts.audit_reply);
    Status recorded = co_await std::move(recording);
    co_return recorded;
}

asio::awaitable<DesktopResult> ask(HostSession& s, Command command) {
    auto asking = checked(s.desktop->request(std::move(command), 0));
    DesktopResult answer = co_await std::move(asking);
    co_return answer;
}

asio::awaitable<Status> answer(RequestContext& context, Result<Packet> packet) {
    if (!packet) co_return fail(std::move(packet.error()));
    auto sending = send_to_viewer(context, *packet);
    Status sent = co_await std::move(sending);
    co_return sent;
}

Error declined_error() { return Error::platform(std::string(kRestartDeclined), kDeclinedCode); }
bool is_declined(const Error& error) { return error.code() == kDeclinedCode; }

std::string privacy_screen_name(std::string_view name) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t taken = 0; at < name.size() && taken < kPrivacyNameLimit; ++taken) {
        const std::size_t from = at;
        const char32_t c = utf8::next(name, at);
        if (c != utf8::kIllFormed && utf8::is_control(c)) continue;
        utf8::append(out, name.substr(from, at - from), c);
    }
    return out;
}

asio::awaitable<Status> privacy_request(const Command::Privacy& request, RequestContext& context, HostSession& s) {
    const bool on = request.on;
    Command::Privacy shown{on, privacy_screen_name(context.name)};
    auto carrying = carry_out(permitted(context, kViewInputElevated, s), s.capabilities.privacy, kNoPrivacyScreen,
                              on ? audit::kSessionPrivacyOn : audit::kSessionPrivacyOff,
                              on ? kPrivacyOnDetail : kPrivacyOffDetail, Command{std::move(shown)}, context, s);
    DesktopResult outcome = co_await std::move(carrying);

    const std::optional<bool> state = privacy_flag(outcome, on);
    if (state) {
        auto owner = s.privacy_owner.lock_sound();
        if (owner) {
            if (!*state)
                **owner = std::nullopt;
            else if (!**owner)
                **owner = context.id;
        }
    }
    auto reply = privacy_result_message(on, outcome);
    if (!reply) co_return fail(std::move(reply.error()));
    if (state) {
        // Everyone else learns of the change; the requester hears it once, below.
        s.watchers.broadcast(*reply, context.from_watcher ? std::optional<LinkId>(context.link) : std::nullopt);
        if (context.from_watcher) s.viewer_queue.try_send(Packet(*reply));
    }
    auto answering = answer(context, std::move(reply));
    Status sent = co_await std::move(answering);
    co_return sent;
}

asio::awaitable<Status> tool_request(const Command::RunTool& request, RequestContext& context, HostSession& s) {
    const ToolName tool = request.tool;
    const std::uint32_t bits = is_elevated_tool(tool) ? kPermissionInput | kPermissionElevated : kPermissionInput;
    const bool offered = (s.capabilities.tools >> static_cast<unsigned>(tool) & 1u) != 0;
    auto carrying = carry_out(permitted(context, bits, s), offered, kToolNotAvailable, audit::kToolRun,
                              tools::tool_name_text(tool), Command{Command::RunTool{tool}}, context, s);
    DesktopResult outcome = co_await std::move(carrying);
    auto answering = answer(context, tool_result_message(tool, std::move(outcome)));
    Status sent = co_await std::move(answering);
    co_return sent;
}

asio::awaitable<Status> reboot_request(RequestContext& context, HostSession& s) {
    Status allowed =
        context.access.check_any(kPermissionViewAndInput, kPermissionElevated | kPermissionRestart, *s.clock);
    auto carrying = carry_out(std::move(allowed), s.capabilities.reboot, kNoReboot, audit::kHostReboot,
                              kRebootDetail, Command{Command::Reboot{}}, context, s);
    DesktopResult outcome = co_await std::move(carrying);
    auto answering = answer(context, reboot_result_message(outcome));
    Status sent = co_await std::move(answering);
    co_return sent;
}

asio::awaitable<Status> safe_mode_reboot_request(RequestContext& context, HostSession& s) {
    auto carrying = carry_out(permitted(context, kViewInputElevated, s), s.capabilities.safe_mode,
                              kNoSafeModeReboot, audit::kSessionSafeModeRestart, kSafeModeDetail,
                              Command{Command::RebootSafeMode{}}, context, s);
    DesktopResult outcome = co_await std::move(carrying);
    auto answering = answer(context, safe_mode_reboot_result_message(outcome));
    Status sent = co_await std::move(answering);
    co_return sent;
}

asio::awaitable<Status> user_restart_request(RequestContext& context, HostSession& s) {
    DesktopResult outcome = json::Value();
    bool restarting = false;  // the person at the PC consented and the restart is under way
    if (Status allowed = permitted(context, kPermissionViewAndInput, s); !allowed) {
        outcome = failed(allowed.error());
    } else if (!s.capabilities.user_restart) {
        outcome = failed(kNoUserRestart);
    } else {
        auto requesting = record(audit::kPellwinRestartRequested, kRestartRequestedDetail, context, s);
        Status requested = co_await std::move(requesting);
        if (!requested) {
            outcome = failed(requested.error());
        } else {
            // Lasts until the person at the PC answers or the handler gives up.
            auto asking = ask(s, Command{Command::UserRestart{}});
            outcome = co_await std::move(asking);
            if (outcome) {
                restarting = true;
                auto consenting = record(audit::kPellwinRestartConsented, kRestartConsentedDetail, context, s);
                Status consented = co_await std::move(consenting);
                if (!consented) outcome = failed(consented.error());
            } else if (is_declined(outcome.error())) {
                auto declining = record(audit::kPellwinRestartDeclined, kRestartDeclinedDetail, context, s);
                Status declined = co_await std::move(declining);
                if (!declined) outcome = failed(declined.error());
            }
        }
    }
    if (restarting && !outcome) {
        // The PC is already restarting: saying it is not would mislead the
        // technician, so the reply says it is and that the record failed.
        json::Value v = host_message("userRestartResult");
        v["restarting"] = true;
        v["note"] = std::string(kRestartNotRecorded) + outcome.error().message();
        auto answering = answer(context, json_packet(v));
        Status sent = co_await std::move(answering);
        co_return sent;
    }
    auto answering = answer(context, user_restart_result_message(outcome));
    Status sent = co_await std::move(answering);
    co_return sent;
}

}  // namespace velmora::session::host
