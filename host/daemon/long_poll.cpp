#include "host/daemon/long_poll.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <variant>

namespace velmora::daemon {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

IdentitySnapshot identity_snapshot(const identity::Config& config) {
    return IdentitySnapshot{config.server, config.tenant_id, config.host_id, config.credential};
}

std::optional<std::int64_t> wait_version(const json::Value& answer) {
    const json::Value* version = answer.find("version");
    if (version == nullptr) return std::nullopt;
    return version->as_i64();
}

retry::Duration long_poll_backoff(std::uint32_t failures) {
    const std::uint32_t n = std::clamp<std::uint32_t>(failures, 1, 20);
    const retry::Duration cap = std::chrono::seconds(300);
    // 2.5 s * 2^n, in milliseconds so that it stays exact; 2^9 already passes the cap.
    const retry::Duration d = n >= 9 ? cap : std::min<retry::Duration>(std::chrono::milliseconds(2500LL << n), cap);
    return d / 2 + retry::jitter(d / 2);
}

namespace {

// How one poll ended.
struct NoAnswer {};   // connection, TLS, the time limit
struct BadAnswer {};  // a 2xx that cannot be read or has no version
struct Version {
    std::int64_t value;
};
struct NotFound {};
struct Refused {
    std::uint16_t status;
    std::optional<std::string> retry_after;
};
using PollEnd = std::variant<NoAnswer, BadAnswer, Version, NotFound, Refused>;

ApiRequest wait_request(const IdentitySnapshot& snapshot, std::int64_t seen) {
    identity::Config config;
    config.server = snapshot.server;
    config.tenant_id = snapshot.tenant_id;
    config.host_id = snapshot.host_id;
    return host_api_request(config, snapshot.credential.view(), http::verb::get, "/wait?seen=" + std::to_string(seen));
}

asio::awaitable<PollEnd> poll(const HttpClient& client, ApiRequest request) {
    auto answer = co_await send_request(client, std::move(request));
    if (!answer) co_return NoAnswer{};
    const std::uint16_t status = answer->status;
    if (status >= 200 && status <= 299) {
        auto read = co_await read_api_response(std::move(*answer));
        if (!read) co_return BadAnswer{};
        if (auto v = wait_version(*read)) co_return Version{*v};
        co_return BadAnswer{};
    }
    if (status == 404) co_return NotFound{};
    co_return Refused{status, answer->retry_after};
}

}  // namespace

asio::awaitable<void> long_poll(async::WatchReceiver<IdentitySnapshot> snapshots,
                                std::shared_ptr<async::Notify> events_changed,
                                std::shared_ptr<std::atomic<bool>> server_online, async::CancellationToken cancel,
                                LongPollTimes times) {
    auto built = build_api_client(times.request_limit, times.env);
    if (!built) co_return;
    const HttpClient client = std::move(*built);
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);

    std::int64_t seen = -1;
    std::uint32_t failures = 0;
    // Waits `asked` or until cancelled; false when cancelled.
    const auto sleep = [&](Clock::duration asked) -> asio::awaitable<bool> {
        timer.expires_after(times.wait(asked));
        auto woke = co_await (cancel.wait() || timer.async_wait(asio::use_awaitable));
        co_return woke.index() == 1;
    };
    const auto count_failure = [&] {
        if (failures != UINT32_MAX) ++failures;
    };
    // Every failure wait begins the same way.
    const auto failure_wait = [&](retry::Duration delay) -> asio::awaitable<bool> {
        server_online->exchange(false);
        seen = -1;
        co_return co_await sleep(std::chrono::duration_cast<Clock::duration>(delay));
    };

    while (!cancel.is_cancelled()) {
        const Clock::time_point started = times.now();
        const IdentitySnapshot snapshot = snapshots.borrow_and_update();
        auto ended = co_await (cancel.wait() || snapshots.changed() || poll(client, wait_request(snapshot, seen)));
        if (ended.index() == 0) co_return;
        if (ended.index() == 1) {
            // The daemon keeps its end for the task's whole life: a closed channel ends the task.
            if (!std::get<1>(ended)) co_return;
            seen = -1;
            continue;
        }
        const PollEnd& end = std::get<2>(ended);
        bool go_on = true;
        if (const auto* v = std::get_if<Version>(&end)) {
            if (seen >= 0 && v->value != seen) events_changed->notify_one();
            seen = v->value;
            failures = 0;
            server_online->exchange(true);
            const Clock::duration left = started + kPollPace - times.now();
            if (left > Clock::duration::zero()) go_on = co_await sleep(left);
        } else if (std::holds_alternative<BadAnswer>(end)) {
            go_on = co_await failure_wait(kBadAnswerWait);
        } else if (std::holds_alternative<NotFound>(end)) {
            go_on = co_await failure_wait(kNotFoundWait);
        } else if (const auto* refused = std::get_if<Refused>(&end)) {
            count_failure();
            const auto asked = answer_retry_delay(refused->status, refused->retry_after);
            go_on = co_await failure_wait(asked ? *asked : long_poll_backoff(failures));
        } else {
            count_failure();
            go_on = co_await failure_wait(long_poll_backoff(failures));
        }
        if (!go_on) co_return;
    }
}

}  // namespace velmora::daemon
