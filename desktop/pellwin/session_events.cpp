/*
 * Records a session event on the PC and then posts it to the support server. post_session_event
 * makes one attempt: log line, path, body, then the request on the blocking pool.
 * tell_end_until_heard repeats that attempt for the end of a session, with growing waits from
 * end_retry_wait, until it succeeds or its deadline has passed.
 */
#include "desktop/pellwin/session_events.hpp"

#include "desktop/runtime/host_requests.hpp"
#include "engine/session/clock.hpp"
#include "engine/transport/path_segment.hpp"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::pellwin {

json::Value session_event_body(std::string_view kind, std::string_view detail,
                               std::optional<std::chrono::steady_clock::time_point> dropped_at,
                               std::chrono::steady_clock::time_point now) {
    json::Object body{{"kind", std::string(kind)}, {"detail", std::string(detail)}};
    if (dropped_at) {
        // A drop time later than `now` would give a negative age, so it counts as zero. Fractions
        // are kept: 1500 milliseconds become 1.5.
        const auto ago = *dropped_at > now ? std::chrono::nanoseconds(0) : now - *dropped_at;
        body.emplace("droppedSecondsAgo", std::chrono::duration<double>(ago).count());
    }
    return body;
}

boost::asio::awaitable<Status> post_session_event(const SessionEventServices& services, const security::HostConfig& config,
                                                  std::string_view session_id, std::string_view kind,
                                                  std::string_view detail,
                                                  std::optional<std::chrono::steady_clock::time_point> dropped_at) {
    const std::string line = audit::event_text({config.tenant_id, config.host_id, session_id, kind, detail});
    if (auto logged = audit::report_event(*services.log, line); !logged) co_return logged;
    // Both IDs are turned into path segments before they join the URL. If one is refused, nothing
    // is posted, though the log line is already written.
    auto host = transport::path_segment(config.host_id);
    if (!host) co_return fail(std::move(host.error()));
    auto session = transport::path_segment(session_id);
    if (!session) co_return fail(std::move(session.error()));
    const std::string path = "/v1/remote/hosts/" + *host + "/sessions/" + *session + "/events";
    const json::Value body = session_event_body(kind, detail, dropped_at, services.clock->steady_now());
    // Carries just what the post needs, so the Host's private key is not copied into the job.
    const runtime::HostConfig poster{config.server, config.tenant_id, config.host_id, config.credential};
    // The job holds its own copies: it still runs when the Host stops and takes this frame with it.
    auto post = [poster, api = services.api, path, body] { return runtime::host_post(poster, api, path, body); };
    auto posted = co_await async::run_blocking(services.blocking, std::move(post));
    if (!posted) {
        // A transient error keeps its causes; the other two kinds are their own text.
        if (const auto* t = std::get_if<retry::Transient>(&posted.error())) co_return fail(t->error);
        co_return fail(retry::failure_message(posted.error()));
    }
    co_return Status{};
}

retry::Duration end_retry_wait(std::uint32_t tries) {
    // Tries 0, 1 and 2 give 2, 4 and 8 seconds by shifting. The cap also keeps the shift count
    // small, since shifting by the full width of the type is undefined.
    if (tries >= 3) return std::chrono::seconds(15);
    return std::chrono::seconds(2u << tries);
}

// Parameters are taken by value because the coroutine may go on long after its caller's objects
// are gone.
boost::asio::awaitable<void> tell_end_until_heard(SessionEventServices services, security::HostConfig config,
                                                  std::string session_id, std::string detail, std::uint64_t until,
                                                  std::function<boost::asio::awaitable<void>(retry::Duration)> sleep) {
    for (std::uint32_t tries = 0;; ++tries) {
        // Any failure leads to another try, one from the event log included, and each try writes
        // its own log line.
        if (co_await post_session_event(services, config, session_id, "session.ended", detail)) co_return;
        // Tested after a try, so at least one post is attempted even when `until` has already
        // passed. The last may come late: failing at 99 with `until` 100, it can wait 15 seconds
        // and post at about 114.
        if (session::unix_now(*services.clock) >= until) co_return;
        co_await sleep(end_retry_wait(tries));
    }
}

}  // namespace velmora::desktop::pellwin
