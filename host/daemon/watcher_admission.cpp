#include "host/daemon/watcher_admission.hpp"

#include <boost/asio/this_coro.hpp>

#include "engine/session/clock.hpp"
#include "host/daemon/prompts.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;

// A place among the admitted colleagues, or false when all three are taken.
bool take_watcher_place(std::atomic<std::uint64_t>& count) {
    std::uint64_t seen = count.load();
    do {
        if (seen >= kMaxWatchers) return false;
    } while (!count.compare_exchange_weak(seen, seen + 1));
    return true;
}

// The colleague's outcome: none when admitted, else the refusal's reason.
asio::awaitable<std::optional<std::string>> decide(WatcherAdmission& a) {
    if (!a.verified) co_return a.verified.error().chain();
    const security::Grant& grant = *a.verified;
    SessionControl& control = *a.control;

    if (grant.consent_required) {
        if (!a.desktop) co_return std::string(kNotLiveYet);
        bool yes = false;
        {
            InputHoldScope hold(co_await asio::this_coro::executor, a.control, a.hold);
            if (auto released = co_await hold.release(*a.desktop, a.hold_limits); !released)
                co_return released.error().chain();
            PromptHandle prompt = ask_colleague_watch(a.pool, a.prompts, a.windows_session, colleague_message(grant));
            auto answer = co_await answer_unless_cancelled(std::move(prompt), control.cancel);
            // A failed prompt, an error from the box and the session's end all count as No.
            yes = answer && *answer && **answer && ***answer;
            co_await hold.end();
        }
        if (!yes) co_return std::string(kColleagueDeclined);
        if (control.cancel.is_cancelled() || session::unix_now(*a.clock) >= grant.expires_at)
            co_return std::string(kColleagueTooLate);
        if (auto posted = co_await a.post("consent.accepted", std::string(kColleagueAllowed)); !posted)
            co_return posted.error().text();
    }

    if (!take_watcher_place(control.watcher_count))
        co_return std::to_string(kMaxWatchers) + " colleagues are already watching this session";
    auto queue = copy_sender(control.watcher_queue);
    if (!queue || queue->try_send(grant) != async::Offer::queued) {
        --control.watcher_count;
        co_return std::string(kWatcherQueueRefused);
    }
    co_return std::nullopt;
}

}  // namespace

asio::awaitable<void> admit_watcher(WatcherAdmission admission) {
    const std::optional<std::string> refusal = co_await decide(admission);
    // The closing event's failure has nobody left to tell.
    if (refusal)
        (void)co_await admission.post("consent.denied", "Host refused the watcher: " + *refusal);
    else
        (void)co_await admission.post("session.started", std::string(kColleagueWatching));
}

}  // namespace velmora::daemon
