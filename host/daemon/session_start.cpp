#include "host/daemon/session_start.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/session/clock.hpp"
#include "engine/session/permissions.hpp"
#include "host/daemon/session_task.hpp"
#include "host/daemon/status.hpp"
#include "host/daemon/policy_clock.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;

bool signin_screen_target(const security::WindowsTarget& t) {
    return t.epoch == security::sign_in_screen_epoch(t.id);
}

Result<security::WindowsTarget> choose_target(const Daemon& d, const security::Grant& grant, bool password_session,
                                              const SessionStartSteps& steps) {
    const identity::Config& config = d.config;
    const auto interactive = [&]() -> Result<security::WindowsTarget> {
        if (!steps.interactive_target) return fail("No interactive Windows session available");
        return steps.interactive_target();
    };
    if (!config.pending) {
        if (!grant.windows_target) return interactive();
        if (signin_screen_target(*grant.windows_target)) {
            if (!steps.target_or_console) return fail("No interactive Windows session available");
            return steps.target_or_console(grant.windows_target->id);
        }
        return *grant.windows_target;
    }
    if (password_session) return interactive();
    if (!config.code_target) return fail(std::string(kNoCodeTarget));
    if (!grant.windows_target || *grant.windows_target != *config.code_target)
        return fail(std::string(kCodeTargetMismatch));
    return *config.code_target;
}

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

bool consent_carries_over(std::uint32_t consented_permissions, const security::WindowsTarget& consented_target,
                          std::uint32_t permissions, const security::WindowsTarget& target) {
    return (permissions & ~consented_permissions) == 0 && target == consented_target;
}

void reap_session(Daemon& d) {
    if (!d.session || !d.session->task.finished()) return;
    const LiveSession& live = *d.session;
    const auto [end, error] = *live.outcome->lock();
    const EndedSession ended{live.id,
                             live.grant.technician_id,
                             live.grant.viewer_key,
                             live.facts.target,
                             live.grant.permissions,
                             live.control->stopped_by_host.load(),
                             live.control->consented.load(),
                             live.control->cancel.is_cancelled(),
                             end,
                             error};
    record_session_end(ended, d.last_ended, d.resume_record, *d.status, session::unix_now(*d.times.clock));
    d.session.reset();
}

asio::awaitable<Status> start_granted_session(Daemon& d, security::Grant grant, bool password_session,
                                              const SessionStartSteps& steps) {
    const std::uint64_t now = session::unix_now(*d.times.clock);
    // 1: used up before anything else can fail.
    d.config.consumed.push_back({grant.session_id, grant.expires_at});
    d.config.code.reset();
    if (!d.steps.save_identity) co_return fail("No identity store to save to");
    if (auto saved = d.steps.save_identity(d); !saved) co_return saved;

    // 2, 3: the sign-in the session serves.
    Result<security::WindowsTarget> target = choose_target(d, grant, password_session, steps);
    if (target && steps.check_target)
        if (auto held = steps.check_target(*target); !held) target = std::unexpected(std::move(held.error()));
    if (!target) {
        if (steps.post_event) co_await steps.post_event(d, grant.session_id, "consent.denied", target.error().chain());
        co_return Status{};
    }

    // 4: the sign-in screen only where this PC allows it.
    if ((grant.permissions & session::kPermissionSignInScreen) != 0) {
        const bool allowed = signin_screen_target(*target) &&
                             (!steps.sign_in_screen_allowed || steps.sign_in_screen_allowed()) && d.policy &&
                             d.policy->mode == "Unattended";
        if (!allowed) grant.permissions &= ~session::kPermissionSignInScreen;
    }

    // 5: the shared records.
    auto ex = co_await asio::this_coro::executor;
    LiveSession live;
    live.id = grant.session_id;
    live.control->cancel = d.cancel.child();
    live.control->chat = d.chat;
    live.control->wake = d.poll_wake;
    live.input_hold = std::make_shared<InputHold>(ex, false);

    // 6: a hand-over carries consent only from a consented session of the same sign-in.
    std::optional<std::string> handed_over_by;
    if (d.last_ended && grant.handoff_of && *grant.handoff_of == d.last_ended->session_id &&
        since(now, d.last_ended->at) <= kHandOverSeconds &&
        consent_carries_over(d.last_ended->permissions, d.last_ended->target, grant.permissions, *target))
        handed_over_by = grant.handed_over_by.value_or("");
    d.last_ended.reset();

    // 7: a resume after a dropped connection.
    bool resume = false;
    if (const auto& r = d.resume_record) {
        resume = grant.resume_of && *grant.resume_of == r->session_id && r->session_id != grant.session_id &&
                 now >= r->ended_at && now - r->ended_at <= kResumeSeconds && grant.technician_id == r->technician_id &&
                 grant.viewer_key == r->viewer_key &&
                 consent_carries_over(r->permissions, r->target, grant.permissions, *target);
    }
    d.resume_record.reset();

    // 8: the session task with its own copy of the identity, started once the session is held.
    const SessionEventPost post = steps.poster ? steps.poster(d, grant.session_id) : SessionEventPost{};
    GrantedSession run_with{identity::clone_config(d.config), grant,       *target,           handed_over_by,
                            resume,                           password_session, live.control, live.desktop,
                            live.input_hold,                  post};
    SessionTaskArgs task{grant, live.control, post, nullptr, steps.interactive_account};
    if (steps.run)
        task.run = [run = steps.run, values = std::make_shared<GrantedSession>(std::move(run_with))]() {
            return run(std::move(*values));
        };

    // 9: the live session.
    live.facts.session_id = grant.session_id;
    live.facts.target = *target;
    live.facts.windows_session = target->id;
    live.facts.technician = grant.technician_name;
    live.facts.reason = grant.reason;
    live.facts.permissions = grant.permissions;
    for (std::string_view name : permission_name_list(grant.permissions)) live.facts.permission_texts.emplace_back(name);
    live.facts.started_at = now;
    live.grant = grant;
    // The session is held before its task starts, which may run at once.
    LiveSession& held = d.session.emplace(std::move(live));
    held.task = TaskHandle::spawn(
        ex, [](SessionTaskArgs args, auto outcome) -> asio::awaitable<void> {
            try {
                Status r = co_await session_task(std::move(args));
                if (!r) *outcome->lock() = {TaskEnd::failed, r.error().chain()};
            } catch (const std::exception& e) {
                *outcome->lock() = {TaskEnd::panicked, e.what()};
            }
        }(std::move(task), held.outcome));
    co_return Status{};
}

}  // namespace velmora::daemon
