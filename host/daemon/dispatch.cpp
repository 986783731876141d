#include "host/daemon/dispatch.hpp"

#include <algorithm>
#include <array>

#include "engine/session/clock.hpp"
#include "host/daemon/policy_clock.hpp"

namespace velmora::daemon {
namespace {

// Keys of one-time requests that are never kept past their own time.
constexpr std::array<std::string_view, 5> kSpentPrefixes = {"job:", "power:", "action:", "pw:", "cmd:"};

// The member when it is of the wanted kind, else null.
const json::Value* member_of(const json::Value& answer, std::string_view key,
                             bool (json::Value::*is)() const noexcept) {
    const json::Value* m = answer.find(key);
    return m != nullptr && (m->*is)() ? m : nullptr;
}

asio::awaitable<Status> call(const MemberHandler& handler, Daemon& daemon, const json::Value* member) {
    if (!handler) co_return Status{};
    co_return co_await handler(daemon, member);
}

void stop_live_session(Daemon& daemon) {
    if (daemon.session) stop_session_by_host(*daemon.session);
}

std::string status_line(const Daemon& daemon) {
    if (daemon.paused) return std::string(kPausedLocally);
    if (daemon.session) return std::string(kSessionInProgress);
    if (daemon.config.pending)
        return std::string(daemon.config.replaces ? kLostAfterTpmReset : kShareCode);
    return std::string(kReadyForSupport);
}

}  // namespace

bool keep_consumed_entry(std::string_view key, std::uint64_t time, std::uint64_t grant_watermark, std::uint64_t now) {
    if (time > now) return true;
    const bool spent_kind = std::any_of(kSpentPrefixes.begin(), kSpentPrefixes.end(),
                                        [&](std::string_view p) { return key.starts_with(p); });
    return !spent_kind && time > grant_watermark;
}

void prune_consumed(identity::Config& config, std::uint64_t now) {
    std::erase_if(config.consumed, [&](const identity::Consumed& c) {
        return !keep_consumed_entry(c.key, c.until, config.grant_watermark, now);
    });
}

std::vector<std::string> signed_texts(const json::Value* array) {
    std::vector<std::string> texts;
    if (array == nullptr || !array->is_array()) return texts;
    for (const json::Value& element : *array->as_array()) {
        if (!element.is_object()) continue;
        const json::Value* text = element.find("signed");
        if (text != nullptr && text->is_string()) texts.push_back(*text->as_string());
    }
    return texts;
}

asio::awaitable<Status> dispatch_answer(Daemon& daemon, const json::Value& answer) {
    const AnswerHandlers& h = daemon.handlers;
    const auto unix_now = [&] { return session::unix_now(*daemon.times.clock); };

    if (auto r = co_await call(h.enrollment, daemon, member_of(answer, "enrollment", &json::Value::is_object)); !r)
        co_return r;

    auto checked = check_host_policy(identity_fields(daemon.config), answer, unix_now());
    if (!checked) {
        if (h.cancel_runs) h.cancel_runs(daemon, nullptr);
        stop_live_session(daemon);
        set_problem(*daemon.status, checked.error().message());
        co_return Status{};
    }
    daemon.policy = std::move(*checked);
    const security::Policy& policy = *daemon.policy;

    {
        auto status = daemon.status->lock();
        status->online = true;
        status->problem = status_line(daemon);
    }

    const json::Value* jobs = member_of(answer, "jobs", &json::Value::is_array);
    if (!daemon.config.pending) {
        if (!policy.stopped) {
            if (auto r = co_await call(h.wakes, daemon, member_of(answer, "wakes", &json::Value::is_array)); !r)
                co_return r;
        }
        if (jobs != nullptr) {
            prune_consumed(daemon.config, unix_now());
            if (auto r = co_await call(h.jobs, daemon, jobs); !r) co_return r;
        }
    }

    if (h.cancel_runs) h.cancel_runs(daemon, &policy);

    if (!daemon.config.pending) {
        prune_consumed(daemon.config, unix_now());
        std::vector<std::string> offers = signed_texts(member_of(answer, "commands", &json::Value::is_array));
        if (h.deferred_offer_texts)
            for (std::string& text : h.deferred_offer_texts(daemon)) offers.push_back(std::move(text));
        std::set<std::string> offer_ids;
        if (h.commands)
            if (auto r = co_await h.commands(daemon, std::move(offers), offer_ids); !r) co_return r;
    }

    if (const json::Value* power = member_of(answer, "power", &json::Value::is_array)) {
        prune_consumed(daemon.config, unix_now());
        if (auto r = co_await call(h.power, daemon, power); !r) co_return r;
    }
    if (const json::Value* renames = member_of(answer, "renames", &json::Value::is_array))
        if (auto r = co_await call(h.renames, daemon, renames); !r) co_return r;
    if (const json::Value* jobs_of_power = member_of(answer, "powerJobs", &json::Value::is_array))
        if (auto r = co_await call(h.power_jobs, daemon, jobs_of_power); !r) co_return r;

    const json::Value* sessions = member_of(answer, "sessions", &json::Value::is_array);
    if (sessions == nullptr) {
        stop_live_session(daemon);
        set_problem(*daemon.status, std::string(kNoSessionList));
        co_return Status{};
    }

    if (daemon.session) {
        if (auto r = co_await call(h.session_upkeep, daemon, sessions); !r) co_return r;
        if (auto r = co_await call(h.enrollment_offer, daemon, member_of(answer, "enrollment", &json::Value::is_object));
            !r)
            co_return r;
        co_return co_await call(h.actions, daemon, member_of(answer, "actions", &json::Value::is_array));
    }

    if (policy.revision != daemon.config.revision) {
        daemon.config.revision = policy.revision;
        if (daemon.replay_guard) daemon.replay_guard->raise_policy_floor(policy.revision);
        if (!daemon.steps.save_identity) co_return fail("No identity store to save to");
        if (auto saved = daemon.steps.save_identity(daemon); !saved) co_return saved;
    }
    if (auto r = co_await call(h.key_rotation, daemon, &answer); !r) co_return r;
    if (daemon.paused || policy.stopped || policy.mode == "Off") co_return Status{};
    co_return co_await call(h.session_requests, daemon, sessions);
}

}  // namespace velmora::daemon
