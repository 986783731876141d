#include "host/daemon/main_loop.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <random>
#include <unistd.h>

#include "host/daemon/dispatch.hpp"
#include "host/embedded/notices.hpp"

namespace velmora::daemon {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Steady = std::chrono::steady_clock;

template <class F, class... A>
void step(const F& f, A&&... args) {
    if (f) f(std::forward<A>(args)...);
}

asio::awaitable<Status> handle_heartbeat_failure(Daemon& d, const ApiError& error) {
    const std::string text = error.text();
    const bool rejection = is_identity_rejection(text);
    const Steady::time_point now = d.times.now();
    if (!d.first_failure) d.first_failure = now;
    if (d.session && (rejection || now - *d.first_failure >= kFailureGrace)) d.session->control->cancel.cancel();
    if (d.failures != UINT32_MAX) ++d.failures;
    d.next_tick = now + heartbeat_retry_delay(error, d.failures);

    if (d.embedded && rejection && !d.pending_rotation) {
        if (++d.rejections >= kEmbeddedRejections) {
            embedded::notify_parent(json::Object{{"event", "identity.rejected"}, {"hostId", d.config.host_id}});
            co_return fail(std::string(kIdentityRejected));
        }
    }

    const bool stopped = !d.session || d.session->control->cancel.is_cancelled();
    auto status = d.status->lock();
    status->online = false;
    status->problem = (stopped ? "Server unavailable; access stopped: " : "Server unavailable; retrying: ") + text;
    co_return Status{};
}

// Which of the four events a wait took.
enum class Event { cancel, tick, wake, request };

}  // namespace

bool is_identity_rejection(std::string_view text) {
    return text.size() >= 8 && (text.ends_with("HTTP 401") || text.ends_with("HTTP 403"));
}

Steady::duration heartbeat_retry_delay(const ApiError& error, std::uint32_t failures) {
    if (const auto& s = error.status(); s && s->retry_after)
        return std::chrono::duration_cast<Steady::duration>(*s->retry_after);
    // The long poll's back-off is the same rule: 2.5 s * 2^n, capped, half of it random.
    return std::chrono::duration_cast<Steady::duration>(long_poll_backoff(failures));
}

asio::awaitable<Status> run_pass(Daemon& d) {
    const PassSteps& s = d.steps;
    if (s.reap_finished_tasks) co_await s.reap_finished_tasks(d);
    step(s.publish_status, d);
    step(s.keep_session_bars, d);
    if (d.embedded) step(s.announce_session, d);
    step(s.drop_finished_maintenance, d);
    if (!d.embedded) {
        if (s.check_update_hold) {
            auto held = s.check_update_hold(d);
            if (!held) co_return fail(std::move(held.error()));
            if (*held) {
                set_problem(*d.status, std::string(kUpdateHoldText));
                co_return Status{};
            }
        }
        step(s.refresh_maintenance_copy, d);
    }
    step(s.check_tpm_protection, d);
    if (s.check_pending_rotation) co_await s.check_pending_rotation(d);
    if (!s.send_heartbeat) co_return fail("No heartbeat to send");
    auto answer = co_await s.send_heartbeat(d);
    if (!answer) co_return co_await handle_heartbeat_failure(d, answer.error());
    d.rejections = 0;
    d.failures = 0;
    d.first_failure.reset();
    co_return co_await dispatch_answer(d, *answer);
}

asio::awaitable<Status> main_loop(Daemon& d) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Picks among events ready at once; a fast generator serves.
    std::minstd_rand pick(static_cast<std::uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ static_cast<std::int64_t>(::getpid())));
    bool requests_open = d.requests.has_value();

    for (;;) {
        step(d.steps.publish_identity, d);
        std::optional<Event> event;
        std::optional<LocalRequest> request;
        // Ready at once: start at a random one of the four and take the first ready.
        const unsigned start = pick() % 4;
        for (unsigned i = 0; i < 4 && !event; ++i) {
            switch ((start + i) % 4) {
                case 0:
                    if (d.cancel.is_cancelled()) event = Event::cancel;
                    break;
                case 1:
                    if (d.times.now() >= d.next_tick) event = Event::tick;
                    break;
                case 2:
                    if (d.poll_wake->try_notified()) event = Event::wake;
                    break;
                default:
                    if (requests_open)
                        if ((request = d.requests->try_receive())) event = Event::request;
                    break;
            }
        }
        if (!event) {
            const Steady::duration left = d.next_tick - d.times.now();
            timer.expires_after(d.times.wait(left > Steady::duration::zero() ? left : Steady::duration::zero()));
            auto tick = [&]() -> asio::awaitable<void> {
                co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            };
            if (requests_open) {
                auto woke = co_await (d.cancel.wait() || tick() || d.poll_wake->notified() || d.requests->receive());
                if (woke.index() == 3) {
                    request = std::move(std::get<3>(woke));
                    if (!request) {
                        // A closed channel only leaves the wait.
                        requests_open = false;
                        continue;
                    }
                }
                event = static_cast<Event>(woke.index());
            } else {
                auto woke = co_await (d.cancel.wait() || tick() || d.poll_wake->notified());
                event = static_cast<Event>(woke.index());
            }
            // The timer's wait ends at the wait it was given; the tick is due only once its time came.
            if (*event == Event::tick && d.times.now() < d.next_tick) continue;
        }

        switch (*event) {
            case Event::cancel:
                co_return Status{};
            case Event::tick:
                d.next_tick = d.times.now() + (d.session && !d.poll_online->load() ? Steady::duration(kSessionTick)
                                                                                    : Steady::duration(kTick));
                break;
            case Event::wake:
                break;
            case Event::request: {
                Status handled = co_await std::visit(
                    [&](auto&& r) -> asio::awaitable<Status> {
                        using R = std::decay_t<decltype(r)>;
                        const PassSteps& s = d.steps;
                        if constexpr (std::is_same_v<R, RefreshCode>) {
                            if (s.refresh_code) co_return co_await s.refresh_code(d, std::move(r));
                        } else if constexpr (std::is_same_v<R, SetPcPassword>) {
                            // The asker gave up waiting (and was told it timed out): a change now
                            // would be one the person believes did not happen.
                            if (r.reply.is_closed()) co_return Status{};
                            if (s.set_pc_password) co_return co_await s.set_pc_password(d, std::move(r));
                            // Nobody to handle it: the asker hears so rather than waiting.
                            r.reply.try_send(std::string("This request is not available"));
                        } else if constexpr (std::is_same_v<R, Pause>) {
                            if (s.pause) co_return co_await s.pause(d, std::move(r));
                        } else if constexpr (std::is_same_v<R, Resume>) {
                            if (s.resume) co_return co_await s.resume(d, std::move(r));
                        } else {
                            if (s.end_session) co_return co_await s.end_session(d, std::move(r));
                        }
                        co_return Status{};
                    },
                    std::move(*request));
                if (!handled) co_return handled;
                break;
            }
        }
        if (auto r = co_await run_pass(d); !r) co_return r;
    }
}

}  // namespace velmora::daemon
