#include "host/daemon/live_upkeep.hpp"

#include <algorithm>

#include "host/daemon/policy_clock.hpp"
#include "host/daemon/signed_checks.hpp"
#include "host/daemon/status.hpp"

namespace velmora::daemon {
namespace {

constexpr std::size_t kParticipantIdChars = 64;

std::string text_of(const json::Value& object, std::string_view key) {
    const json::Value* m = object.find(key);
    return m != nullptr && m->is_string() ? *m->as_string() : std::string();
}
bool flag_of(const json::Value& object, std::string_view key) {
    const json::Value* m = object.find(key);
    return m != nullptr && m->is_bool() && *m->as_bool();
}

bool listed(const json::Value& sessions, std::string_view id) {
    return std::any_of(sessions.as_array()->begin(), sessions.as_array()->end(), [&](const json::Value& e) {
        const json::Value* m = e.is_object() ? e.find("id") : nullptr;
        return m != nullptr && m->is_string() && *m->as_string() == id;
    });
}

// Stops the session when the answer says it must end; at most once per pass.
void check_stop(Daemon& d, const json::Value& sessions, const UpkeepSteps& steps) {
    LiveSession& live = *d.session;
    const security::Policy& policy = *d.policy;
    const bool revision_moved = d.replay_guard && policy.revision != d.replay_guard->policy_floor();
    if (d.paused || policy.stopped || policy.mode == "Off" || revision_moved) {
        stop_session_by_host(live);
        return;
    }
    if (steps.check_target) {
        if (auto held = steps.check_target(live.facts.target); !held) {
            end_session_target_lost(*live.control, held.error().chain());
            return;
        }
    }
    if (!listed(sessions, live.id)) live.control->cancel.cancel();
}

}  // namespace

std::vector<Participant> read_participants(const json::Value& entry) {
    std::vector<Participant> out;
    const json::Value* list = entry.is_object() ? entry.find("participants") : nullptr;
    if (list == nullptr || !list->is_array()) return out;
    for (const json::Value& p : *list->as_array()) {
        if (out.size() == kMaxParticipants) break;
        if (!p.is_object()) {
            out.push_back({});
            continue;
        }
        out.push_back({std::string(first_scalars(text_of(p, "id"), kParticipantIdChars)),
                       clean_prompt_text(text_of(p, "name"), kTechnicianChars), flag_of(p, "primary"),
                       flag_of(p, "controlling")});
    }
    return out;
}

void keep_live_session(Daemon& d, const json::Value& sessions, const UpkeepSteps& steps) {
    if (!d.session || !d.policy || !sessions.is_array()) return;
    // A session whose engine has ended is only being taken down: the server no longer listing it
    // then is its end, not a stop that would call it cut off.
    if (d.session->control->over.load()) return;
    check_stop(d, sessions, steps);
    LiveSession& live = *d.session;
    SessionControl& control = *live.control;

    std::vector<std::string> dropped;
    {
        auto ids = control.watcher_ids.lock();
        dropped = prune_watchers(*ids, sessions);
    }
    if (auto notices = copy_sender(control.server_ids))
        for (std::string& id : dropped) (void)notices->try_send(std::move(id));

    for (const json::Value& e : *sessions.as_array()) {
        if (!e.is_object()) continue;
        const json::Value* observer = e.find("observerOf");
        const json::Value* id = e.find("id");
        if (observer == nullptr || !observer->is_string() || *observer->as_string() != live.id) continue;
        if (text_of(e, "state") != "pending" || id == nullptr || !id->is_string()) continue;
        if (!control.watcher_ids.lock()->insert(*id->as_string()).second) continue;
        const json::Value* grant = e.find("grant");
        Result<security::Grant> verified =
            grant != nullptr && grant->is_string()
                ? verify_watcher_grant(*grant->as_string(), identity_fields(d.config), live.id, *d.policy,
                                       *d.times.clock)
                : Result<security::Grant>(fail(std::string(kMissingWatcherGrant)));
        if (steps.start_watcher) steps.start_watcher(d, *id->as_string(), std::move(verified));
    }
}

}  // namespace velmora::daemon
