#include "host/daemon/host_actions_step.hpp"

#include "engine/core/blocking.hpp"
#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"
#include "host/signed/host_action.hpp"

namespace velmora::daemon {
namespace {

bool holds_control(const LiveSession& session, const std::string& asker) {
    const auto participants = session.control->participants.lock();
    if (participants->empty()) return asker == session.id;
    for (const Participant& p : *participants)
        if (p.id == asker && p.controlling) return true;
    return false;
}

bool echoed(const json::Value& answer, const std::string& envelope) {
    const json::Value* accepted = answer.find("accepted");
    const json::Value* echo = answer.find("signedRequest");
    return accepted != nullptr && accepted->as_bool() != nullptr && *accepted->as_bool() && echo != nullptr &&
           echo->as_string() != nullptr && *echo->as_string() == envelope;
}

json::Value completion(bool restarting, bool completed, std::optional<std::string> detail) {
    return json::Object{{"completed", completed},
                        {"detail", detail ? json::Value(std::move(*detail)) : json::Value(nullptr)},
                        {"restarting", restarting}};
}

// Sent once; what the server answers changes nothing here.
asio::awaitable<void> complete(const Daemon& d, const std::string& path, json::Value body) {
    (void)co_await HostApi::post(d.config, d.client, path + "/complete", std::move(body));
}

bool session_runs(const Daemon& d) {
    return d.session && !d.paused && !d.session->control->cancel.is_cancelled() && !d.enrollment_task &&
           d.session->desktop->lock()->get() != nullptr;
}

}  // namespace

std::optional<std::string> error_text(const Status& outcome) {
    if (outcome) return std::nullopt;
    return outcome.error().message();
}

asio::awaitable<Status> handle_host_actions(Daemon& d, const json::Value* actions, const HostActionSetup& setup) {
    if (actions == nullptr || !actions->is_array() || !d.policy || !session_runs(d)) co_return Status{};
    // Without both ways to act no action is taken.
    if (!setup.send_ctrl_alt_delete || !setup.request_gentle_restart) co_return Status{};
    for (const json::Value& element : *actions->as_array()) {
        const json::Value* member = element.is_object() ? element.find("signedRequest") : nullptr;
        const std::string* envelope = member != nullptr ? member->as_string() : nullptr;
        if (envelope == nullptr) continue;
        // Looked at afresh for each action: the one before may have ended the session.
        if (!d.session) break;
        LiveSession& session = *d.session;
        const security::WindowsTarget target = session.facts.target;
        const bool sign_in_screen = target.epoch == security::sign_in_screen_epoch(target.id);
        const std::uint64_t now = session::unix_now(*d.times.clock);
        auto action = signed_requests::verify_host_action(*envelope, d.config.issuer, session.grant, *d.policy,
                                                          sign_in_screen, now);
        if (!action) {
            set_problem(*d.status, std::string(kActionRejected) + action.error().message());
            continue;
        }
        auto host = transport::path_segment(d.config.host_id);
        auto id = transport::path_segment(action->id);
        if (!host || !id) continue;
        const std::string path = "/v1/remote/hosts/" + *host + "/actions/" + *id;

        const std::string asker = action->requested_by.value_or(session.id);
        if (!holds_control(session, asker)) {
            auto accepted = co_await HostApi::post(d.config, d.client, path + "/accept", json::Object{});
            if (accepted) co_await complete(d, path, completion(false, false, std::string(kActionWithoutControl)));
            set_problem(*d.status, std::string(kActionRefused));
            continue;
        }
        std::string key = "action:" + action->id;
        if (is_consumed_key(d.config, key)) continue;
        auto answer = co_await HostApi::post(d.config, d.client, path + "/accept", json::Object{});
        if (!answer) {
            set_problem(*d.status, std::string(kActionNotAcknowledged) + answer.error().text());
            continue;
        }
        if (!echoed(*answer, *envelope)) {
            set_problem(*d.status, std::string(kActionAckDiffers));
            continue;
        }
        // Acknowledged but no longer wanted: the server is told it did not run, or it would wait
        // for a completion that never comes.
        if (!d.session || d.session->control->cancel.is_cancelled() ||
            action->expires_at <= session::unix_now(*d.times.clock)) {
            co_await complete(d, path, completion(false, false, std::string(kActionCancelledOrExpired)));
            set_problem(*d.status, std::string(kActionCancelledOrExpired));
            continue;
        }
        if (auto saved = consume_key(d, std::move(key), action->expires_at); !saved) co_return saved;

        const Status audited =
            d.log != nullptr
                ? audit::report_event(*d.log, "Authorized " + action->kind + ": session=" + d.session->id +
                                                  " action=" + action->id)
                : Status(fail("No event log"));
        if (!audited) {
            const std::string detail = std::string(kActionNotRun) + audited.error().message();
            co_await complete(d, path, completion(false, false, detail));
            set_problem(*d.status, detail);
            continue;
        }

        const bool restart = action->kind == "restart";
        if (!restart && action->kind != "sas") co_return fail(std::string(kUnknownAction));
        Status outcome;
        {
            auto job = async::spawn_blocking(d.pool, [setup, restart, target]() -> Status {
                return restart ? setup.request_gentle_restart() : setup.send_ctrl_alt_delete(target);
            });
            auto joined = co_await job.join();
            outcome = joined ? *joined : Status(fail(joined.error().text));
        }
        co_await complete(d, path, completion(restart && outcome.has_value(), outcome.has_value(), error_text(outcome)));
        if (!outcome) set_problem(*d.status, std::string(kActionFailed) + outcome.error().message());
        if (restart && outcome) {
            set_problem(*d.status, std::string(kRestartRequested));
            if (d.session) d.session->control->cancel.cancel();
        }
    }
    co_return Status{};
}

}  // namespace velmora::daemon
