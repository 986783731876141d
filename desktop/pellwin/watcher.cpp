/*
 * Takes one colleague's signed grant from a JSON entry to a place on the session's watcher
 * channel. check_watcher_entry gives a grant or an error, and that result travels in the
 * WatcherRequest to run_watcher, so a bad entry also ends in a report to the server. decide asks
 * the person where the grant wants it, then queues the grant; its answer, none or a reason, picks
 * the closing event.
 */
#include "desktop/pellwin/watcher.hpp"

#include <boost/asio/this_coro.hpp>

#include "desktop/pellwin/admission.hpp"
#include "engine/security/envelope.hpp"
#include "engine/session/clock.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {
namespace {

// Used both as the expiry shown to the page and as the limit of the wait, so the two agree: asked
// at 1000, the page is told 1090.
constexpr std::uint64_t kWatcherQuestionSeconds = 90;

void emit(const WatcherRequest& r, json::Object payload) {
    if (r.app) r.app->emit_all(std::string(kHostEvent), json::Value(std::move(payload)));
}

// The colleague's outcome: none when the grant was queued, else the reason of the refusal.
boost::asio::awaitable<std::optional<std::string>> decide(WatcherServices& s, WatcherRequest& r) {
    if (!r.grant) co_return r.grant.error().message();
    const security::Grant& grant = *r.grant;
    if (grant.consent_required) {
        if (s.host == nullptr || s.host->runtime == nullptr) co_return std::string("The Host is not running");
        std::optional<std::uint32_t> answer;
        {
            // The hold falls on every path out of this block, the failed release's included.
            session::host::PromptHold hold(co_await boost::asio::this_coro::executor, r.lock->prompts);
            // Keeps the desktop alive while raise is suspended; it is dropped before the question,
            // so this pointer does not hold it during the long wait.
            std::shared_ptr<session::HostDesktop> desktop = *r.lock->desktop.lock();
            if (auto held = co_await hold.raise(desktop.get(), s.hold); !held) co_return held.error().message();
            desktop.reset();

            // Expected before the page hears of the question, so a quick answer finds its slot.
            std::shared_ptr<runtime::ConsentSlot> slot = s.host->runtime->expect_consent(r.watcher_id);
            if (r.app) r.app->show_main_topmost();
            emit(r, {{"type", "watcherConsent"},
                     {"sessionId", r.watcher_id},
                     {"technician", grant.technician_name},
                     {"reason", grant.reason},
                     {"expiresAt", session::unix_now(*s.host->clock) + kWatcherQuestionSeconds}});
            answer = co_await wait_for_consent(*s.host->runtime, slot, r.watcher_id, r.session_stop, s.sleep,
                                               std::chrono::seconds(kWatcherQuestionSeconds));
            emit(r, {{"type", "watcherConsentClosed"}, {"sessionId", r.watcher_id}});
            // Lowered by hand because a destructor cannot co_await.
            co_await hold.lower();
        }
        // Bit 0 is the yes: 3 passes, 2 is refused, and no answer at all gives the same text as a
        // no.
        if (!answer || (*answer & 1u) == 0) co_return std::string(kWatcherDeclined);
        // The wait may have outlasted the grant, so its expiry is tested again; a grant expiring
        // at 1090 is already too late at 1090.
        if (r.session_stop.is_cancelled() || grant.expires_at <= session::unix_now(*s.host->clock))
            co_return std::string(kWatcherTooLate);
        // The acceptance must be posted before the grant is queued; a failed post ends in a
        // refusal.
        if (auto posted = co_await post_session_event(s.events, r.config, r.watcher_id, "consent.accepted", kWatcherAllowed);
            !posted)
            co_return posted.error().message();
    }
    // The task's copy of the sender goes in every case.
    std::optional<async::Sender<security::Grant>> sender = std::exchange(r.sender, std::nullopt);
    if (!sender || sender->try_send(grant) != async::Offer::queued) co_return std::string(kWatcherRefused);
    co_return std::nullopt;
}

}  // namespace

Result<security::Grant> check_watcher_entry(const json::Value& entry, const security::HostConfig& config,
                                            const std::string& session_id, const security::Policy& policy,
                                            std::uint64_t now) {
    const json::Value* envelope = entry.is_object() ? entry.find("grant") : nullptr;
    if (envelope == nullptr || !envelope->is_string()) return fail("Missing watcher grant");
    auto grant = security::open_signed_grant(*envelope->as_string(), config.issuer);
    if (!grant) return fail(std::move(grant.error()));
    // observer_of is tested before it is read. Permissions must equal 1, so 3 is refused although
    // it includes that bit.
    if (grant->tenant_id != config.tenant_id || grant->host_id != config.host_id || grant->host_key != config.public_key ||
        !grant->observer_of || *grant->observer_of != session_id || grant->permissions != 1 || now >= grant->expires_at)
        return fail("Invalid watcher grant");
    if (auto allowed = security::check_watcher_grant(*grant, policy, now); !allowed) return fail(std::move(allowed.error()));
    return grant;
}

boost::asio::awaitable<void> run_watcher(WatcherServices& s, WatcherRequest r) {
    const std::optional<std::string> refusal = co_await decide(s, r);
    // Refusals that return early leave the sender in the request; it goes here, before the closing
    // post suspends.
    r.sender.reset();
    // The closing event's failure has nobody left to tell.
    if (refusal)
        (void)co_await post_session_event(s.events, r.config, r.watcher_id, "consent.denied", "Host refused the watcher: " + *refusal);
    else
        (void)co_await post_session_event(s.events, r.config, r.watcher_id, "session.started", kWatcherWatching);
}

}  // namespace velmora::desktop::pellwin
