#include "desktop/pellwin/admission.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/grants/used_grant_file.hpp"
#include "engine/json/json.hpp"
#include "engine/security/envelope.hpp"
#include "engine/session/clock.hpp"
#include "engine/session/display_name.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {
namespace {

using namespace boost::asio::experimental::awaitable_operators;

// How often an open consent question is looked at for its answer.
constexpr retry::Duration kConsentPoll = std::chrono::milliseconds(100);

void emit(HostRun& run, json::Object payload) {
    if (run.app) run.app->emit_all(std::string(kHostEvent), json::Value(std::move(payload)));
}

const std::string* entry_id(const json::Value& entry) {
    const json::Value* id = entry.is_object() ? entry.find("id") : nullptr;
    return id == nullptr ? nullptr : id->as_string();
}

void refuse_for_a_while(HostRun& run, std::string key, std::uint64_t now) {
    run.refused[std::move(key)] = grants::saturating_add(now, kRefusalSeconds);
}

boost::asio::awaitable<void> post_ignored(AdmissionServices& s, HostRun& run, std::string_view session_id,
                                          std::string_view kind, std::string_view detail) {
    (void)co_await post_session_event(s.events, run.config, session_id, kind, detail);
}

}  // namespace

boost::asio::awaitable<std::optional<std::uint32_t>> wait_for_consent(
    runtime::Runtime& rt, const std::shared_ptr<runtime::ConsentSlot>& slot, const std::string& id,
    const async::CancellationToken& stop, const std::function<boost::asio::awaitable<void>(retry::Duration)>& sleep,
    retry::Duration limit) {
    const auto answered = [&]() -> std::optional<std::uint32_t> {
        std::lock_guard lock(slot->mutex);
        return slot->permissions;
    };
    const auto still_asked = [&] {
        auto table = rt.pending_consents.lock();
        auto it = table->find(id);
        return it != table->end() && it->second.lock() == slot;
    };
    std::optional<std::uint32_t> answer;
    retry::Duration waited{0};
    for (;;) {
        if ((answer = answered())) break;
        if (!still_asked()) {
            answer = answered();
            break;
        }
        if (waited >= limit || stop.is_cancelled()) break;
        const retry::Duration step = std::min(kConsentPoll, limit - waited);
        auto woke = co_await (stop.wait() || sleep(step));
        if (woke.index() == 0) break;
        waited += step;
    }
    {
        auto table = rt.pending_consents.lock();
        if (auto it = table->find(id); it != table->end() && it->second.lock() == slot) table->erase(it);
    }
    co_return answer;
}

ConsentDecision decide_consent(bool reuse, bool handed_over, std::uint32_t carried, const security::Grant& grant,
                               bool pellwin) {
    // A hand-over carries the consent of the session it continues, never more than it.
    if (reuse || handed_over) return {false, carried & grant.permissions};
    if (grant.code_consent) return {false, grant.permissions};
    if (!grant.consent_required && !pellwin) return {false, grant.permissions};
    return {true, 0};
}

std::string consent_detail(bool reuse, const std::optional<std::string>& handed_over_by, const security::Grant& grant,
                           std::uint32_t permissions) {
    const std::string p = std::to_string(permissions);
    if (reuse)
        return "Resumed after the connection dropped; the consent given for session " + grant.resume_of.value_or("") +
               " carries over (permissions " + p + ")";
    if (handed_over_by)
        return "Handed over by " + *handed_over_by + "; the consent given for that session carries over (permissions " + p + ")";
    return "Allowed permissions: " + p;
}

Result<security::Grant> check_session_grant(const json::Value& entry, HostRun& run, secure_store::KeyStore* keys,
                                            const security::Policy& policy, std::uint64_t now) {
    const json::Value* envelope = entry.is_object() ? entry.find("grant") : nullptr;
    if (envelope == nullptr || !envelope->is_string()) return fail("Missing grant");
    auto grant = security::open_signed_grant(*envelope->as_string(), run.config.issuer);
    if (!grant) return fail(std::move(grant.error()));
    if (auto verified = security::verify_grant(run.guard, *grant, policy, now); !verified)
        return fail(std::move(verified.error()));
    if (run.used_grants) {
        if (keys == nullptr) return fail("Could not record the used session grant");
        if (auto saved = grants::save_used_grants(*keys, *run.used_grants, run.guard); !saved)
            return fail("Could not record the used session grant", std::move(saved.error()));
    }
    // Checked after the record, so that the grant is used up even when refused here.
    if (grant->permissions > kSupportedPermissions) return fail("This host does not support all requested capabilities");
    return grant;
}

std::string refusal_key(const json::Value& entry, std::string_view issuer) {
    if (const std::string* id = entry_id(entry)) return *id;
    const json::Value* envelope = entry.is_object() ? entry.find("grant") : nullptr;
    if (envelope != nullptr && envelope->is_string())
        if (auto grant = security::open_signed_grant(*envelope->as_string(), issuer)) return grant->session_id;
    return json::to_text(entry);
}

boost::asio::awaitable<std::optional<Status>> admit_session(AdmissionServices& s, HostRun& run, const json::Value& entry,
                                                            const security::Policy& policy) {
    HostServices& host = *s.host;
    const bool pellwin = run.config.pellwin;
    std::uint64_t now = session::unix_now(*host.clock);

    // 1, 2: the grant, or its refusal.
    auto checked = check_session_grant(entry, run, host.keys, policy, now);
    if (!checked) {
        const std::string text = checked.error().message();
        // A request without an id of its own is remembered by its grant's, so it does not hold
        // up the requests behind it; only a named one is reported to the server.
        refuse_for_a_while(run, refusal_key(entry, run.config.issuer), now);
        if (const std::string* id = entry_id(entry))
            co_await post_ignored(s, run, *id, "consent.denied", "Host rejected the session grant: " + text);
        emit(run, {{"type", "rejected"}, {"message", "A support request was rejected: " + text}});
        co_return std::nullopt;
    }
    security::Grant grant = std::move(*checked);
    const std::string session_id = grant.session_id;

    // 3: reuse and hand-over. The consent record and the drop are left as they are until a grant
    // that continues the dropped session takes them: a run-once PC refuses any other grant (a
    // second Viewer, another technician, a wider ask) without spending what the resume needs.
    const bool reuse = security::reuses_consent(grant, run.last_consent, now);
    std::optional<std::string> handed_over_by;
    bool handed_over = false;
    std::uint32_t carried = run.last_consent ? run.last_consent->permissions : 0;
    if (!reuse && run.dropped) {
        if (run.dropped->resumable && grant.handoff_of && *grant.handoff_of == run.dropped->id) {
            handed_over = true;
            handed_over_by = grant.handed_over_by;
            carried = run.dropped->permissions;
        } else if (pellwin) {
            refuse_for_a_while(run, session_id, now);
            co_await post_ignored(s, run, session_id, "consent.denied", kPellwinEnded);
            co_return std::nullopt;
        }
    }
    run.last_consent.reset();
    run.dropped.reset();

    // 4: connecting.
    const std::string organisation = session::display_name_or(grant, kDefaultOrganisation);
    emit(run, {{"type", "connecting"},
               {"sessionId", session_id},
               {"technician", grant.technician_name},
               {"organisation", organisation},
               {"permissions", std::uint64_t{grant.permissions}},
               {"handedOverBy", handed_over_by ? json::Value(*handed_over_by) : json::Value(nullptr)}});
    bool expired = false;

    // 5 to 7: the decision, and the question when one is asked.
    const ConsentDecision decision = decide_consent(reuse, handed_over, carried, grant, pellwin);
    std::uint32_t consented = decision.permissions;
    if (decision.ask) {
        std::shared_ptr<runtime::ConsentSlot> slot = host.runtime->expect_consent(session_id);
        if (run.app) run.app->bring_main_forward();
        emit(run, {{"type", "consent"},
                   {"sessionId", session_id},
                   {"technician", grant.technician_name},
                   {"organisation", organisation},
                   {"reason", grant.reason},
                   {"permissions", std::uint64_t{grant.permissions}},
                   {"expiresAt", grants::saturating_add(now, kConsentSeconds)}});
        const std::optional<std::uint32_t> answer = co_await wait_for_consent(
            *host.runtime, slot, session_id, run.stop, s.sleep, std::chrono::seconds(kConsentSeconds));
        if (run.app && !runtime::session_bar_shown(*host.runtime)) run.app->release_main_above();
        if (answer) {
            consented = *answer & grant.permissions;
        } else {
            consented = 0;
            if (!run.stop.is_cancelled()) {
                expired = true;
                emit(run, {{"type", "consentExpired"}, {"sessionId", session_id}});
            }
        }
        now = session::unix_now(*host.clock);
    }

    // 8: no consent.
    if ((consented & 1u) == 0) {
        refuse_for_a_while(run, session_id, now);
        co_await post_ignored(s, run, session_id, "consent.denied", kNoConsent);
        if (!pellwin) co_return std::nullopt;
        if (expired) co_return Status(fail(std::string(kConsentUnanswered)));
        co_return Status{};
    }

    // 9: the consent recorded with the server, or nothing starts.
    if (auto posted = co_await post_session_event(s.events, run.config, session_id, "consent.accepted",
                                                  consent_detail(reuse, handed_over_by, grant, consented));
        !posted) {
        refuse_for_a_while(run, session_id, now);
        const std::string message = std::string(kNotRecorded) + posted.error().message();
        if (pellwin) co_return Status(fail(message));
        emit(run, {{"type", "ended"}, {"sessionId", session_id}, {"message", message}});
        co_return std::nullopt;
    }

    // 10: the start.
    emit(run, {{"type", "granted"},
               {"sessionId", session_id},
               {"technician", grant.technician_name},
               {"organisation", organisation},
               {"reason", grant.reason},
               {"permissions", std::uint64_t{consented}},
               {"resumed", reuse}});
    runtime::SavedWindowState window = run.app ? run.app->compact_main_window() : runtime::SavedWindowState{};
    chat::Outgoing chat = s.hub ? s.hub->open(session_id, grant.technician_name) : async::channel<std::string>(1).second;
    const async::CancellationToken session_stop = run.stop.child();
    auto ended_by_host = std::make_shared<std::atomic<bool>>(false);
    auto [watcher_tx, watcher_rx] = async::channel<security::Grant>(kWatcherChannel);
    *run.watcher_slot->lock() = std::move(watcher_tx);
    run.watcher_ids.clear();
    run.session_lock = std::make_shared<SessionLock>(host.executor);

    CurrentSession current{session_id, session_stop, async::CancellationToken(), ended_by_host};
    current.permissions = consented;
    SessionStart start{run.config,
                       session_id,
                       std::move(grant),
                       run.session_lock,
                       std::make_shared<const transport::StaticKeyPair>(run.keys),
                       std::move(chat),
                       session_stop,
                       run.stop,
                       std::move(watcher_rx),
                       ended_by_host,
                       window,
                       consented,
                       current.end_heard};
    if (s.start_session) {
        s.start_session(std::move(start), current);
    } else {
        // Nothing runs the session: it is over as soon as it began.
        current.ended.cancel();
    }
    run.current = std::move(current);
    co_return std::nullopt;
}

}  // namespace velmora::desktop::pellwin
