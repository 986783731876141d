// The Host's long-poll loop over a scripted server and a clock that only records the waits.

#include "desktop/runtime/host_wait.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <string>
#include <vector>

namespace velmora::desktop::runtime {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using CancelToken = async::CancellationToken;

// One scripted answer of the server; `run` hands the steps out in order, and a step without a
// reply becomes a failed result instead of a status.
struct Step {
    std::optional<ApiReply> reply;  // none: no reply (connection failed)
};

ApiReply ok(std::string body) { return ApiReply{200, std::nullopt, std::move(body)}; }
// `retry_after` is passed on as raw text, so a test can also give a value that is no number, such
// as "soon".
ApiReply status(unsigned s, std::optional<std::string> retry_after = std::nullopt) {
    return ApiReply{s, std::nullopt, "", std::move(retry_after)};
}

// Runs the watcher over `steps`; the token is cancelled as the poll after the last step goes out.
struct Run {
    std::vector<std::string> targets;
    std::vector<retry::Duration> pauses;
    unsigned wakes = 0;
};

// Plays the whole loop without real waiting. Each request takes the next step, and each pause is
// recorded and returns at once. A watcher that polls again after its last step therefore leaves
// one more target than there were steps: four steps give five targets.
Run run(std::deque<Step> steps) {
    asio::io_context io;
    CancelToken cancel;
    auto wake = std::make_shared<HostWake>(io.get_executor());
    Run out;
    HostWaitClient client;
    client.send = [&](const ApiRequest& request) -> asio::awaitable<Result<ApiReply>> {
        out.targets.push_back(request.target);
        // Count and take the wake-ups given so far, as the Host's event handling would.
        while (wake->pending()) {
            // `pending()` was true just before, so this wait takes the stored wake-up instead of
            // suspending. Counting at the next request means a wake-up given for one reply is seen
            // before the following reply is handed out.
            co_await wake->wait();
            ++out.wakes;
        }
        // The script is used up: this request is held like a real long poll, and only the
        // cancelled token can end the watcher.
        if (steps.empty()) {
            cancel.cancel();
            // A timer at the largest time point does not expire during the test, so `done` can
            // become true only if the watcher reacts to the token while a request is open.
            asio::steady_timer forever(io, asio::steady_timer::time_point::max());
            co_await forever.async_wait(transport::use_tuple);
            co_return fail("cancelled");
        }
        Step step = std::move(steps.front());
        steps.pop_front();
        if (!step.reply) co_return fail("connection refused");
        co_return *step.reply;
    };
    // Finishing without a timer lets a 600-second pause cost nothing; the tests judge the recorded
    // value alone.
    client.sleep = [&](retry::Duration pause) -> asio::awaitable<void> {
        out.pauses.push_back(pause);
        co_return;
    };
    HostConfig config{"https://vm.example", "tenant-1", "host-1", SecretBytes(std::string_view("s"))};
    bool done = false;
    asio::co_spawn(io, watch_host_events(config, cancel, wake, std::move(client)), [&](std::exception_ptr) { done = true; });
    // `run_for` returns early once no work is left, so ten seconds is the limit for a watcher that
    // hangs, not the usual duration.
    io.run_for(10s);
    EXPECT_TRUE(done);
    return out;
}

// The first poll sends -1, as no version is known yet. The answers 3, 3, 4, 4 then give one
// wake-up: the first 3 is only noted, the second is unchanged, 4 differs from 3, and the last 4 is
// unchanged. The extra member "x" does not count as a change.
TEST(HostWait, WakesOnlyWhenAKnownVersionChanges) {
    auto r = run({{ok(R"({"version":3})")}, {ok(R"({"version":3,"x":1})")}, {ok(R"({"version":4})")},
                  {ok(R"({"version":4})")}});
    EXPECT_EQ(r.targets, (std::vector<std::string>{"/v1/remote/hosts/host-1/wait?seen=-1", "/v1/remote/hosts/host-1/wait?seen=3",
                                                   "/v1/remote/hosts/host-1/wait?seen=3", "/v1/remote/hosts/host-1/wait?seen=4",
                                                   "/v1/remote/hosts/host-1/wait?seen=4"}));
    // A good answer leads straight to the next poll, whether or not the version moved.
    EXPECT_TRUE(r.pauses.empty());
    EXPECT_EQ(r.wakes, 1u);
}

TEST(HostWait, BadBodiesWaitThirtySecondsAndForgetTheVersion) {
    // The bodies cover a fraction, a number as text, a missing member, an array, text that is not
    // JSON, and 9223372036854775808, which is one more than a signed 64-bit integer holds.
    for (std::string body : {R"({"version":4.5})", R"({"version":"4"})", R"({"v":4})", "[4]", "not json",
                             R"({"version":9223372036854775808})"}) {
        auto r = run({{ok(R"({"version":3})")}, {ok(body)}, {ok(R"({"version":4})")}});
        EXPECT_EQ(r.pauses, (std::vector<retry::Duration>{30s})) << body;
        // After the pause the version is unknown again, so the change is not a wake-up.
        EXPECT_EQ(r.targets.at(2), "/v1/remote/hosts/host-1/wait?seen=-1") << body;
        EXPECT_EQ(r.wakes, 0u) << body;
    }
}

// The -5 is sent back as the version seen, yet the step from -5 to 7 gives no wake-up, just as the
// step from -1 does not.
TEST(HostWait, NegativeVersionIsRecordedButCountsAsUnknown) {
    auto r = run({{ok(R"({"version":-5})")}, {ok(R"({"version":7})")}, {ok(R"({"version":8})")}});
    EXPECT_EQ(r.targets.at(1), "/v1/remote/hosts/host-1/wait?seen=-5");
    EXPECT_EQ(r.wakes, 1u);  // 7 -> 8 only
}

TEST(HostWait, StatusesChooseTheirPause) {
    // Seven steps give six pauses, because the 200 is followed by the next poll at once.
    auto r = run({{status(404)}, {status(503, "120")}, {status(429, "soon")}, {status(500)}, {std::nullopt},
                  {ok(R"({"version":1})")}, {status(502)}});
    // Stops the test here on a wrong count, since the lines below index into the list.
    ASSERT_EQ(r.pauses.size(), 6u);
    EXPECT_EQ(r.pauses[0], 600s);
    // The jitter only adds to the delay the server asked for, and stays below half of it: 120
    // seconds become at least 120 and less than 180.
    EXPECT_GE(r.pauses[1], 120s);  // the reply's delay with its jitter
    EXPECT_LT(r.pauses[1], 180s);
    // failures 2, 3 and 4 in a row (429 "soon" gives no usable delay), then a success resets them.
    const std::pair<retry::Duration, retry::Duration> expected[] = {{5s, 10s}, {10s, 20s}, {20s, 40s}, {2500ms, 5s}};
    // The first two pauses are checked above, so entry i belongs to pause i + 2. For i = 0 that is
    // the 429: as second failure its base is 10 seconds, and the wait lies from 5 up to, but not
    // including, 10. The 502 after the success is a first failure again, with base 5 and a wait
    // from 2.5.
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_GE(r.pauses[i + 2], expected[i].first) << i;
        EXPECT_LT(r.pauses[i + 2], expected[i].second) << i;
    }
}

TEST(HostWait, BackOffDoublesUpToFiveMinutes) {
    // The base is 5 seconds doubled for each further failure: the sixth gives 5 * 32 = 160, and
    // the seventh would give 320 but is capped at 300. The very large counts check that the
    // doubling neither overflows nor falls back to a small value.
    const std::pair<std::uint32_t, retry::Duration> table[] = {{1, 5s},   {2, 10s},  {3, 20s},  {4, 40s},
                                                               {5, 80s},  {6, 160s}, {7, 300s}, {20, 300s},
                                                               {300, 300s}, {UINT32_MAX, 300s}};
    for (const auto& [failures, base] : table) {
        EXPECT_EQ(host_wait_backoff_base(failures), base) << failures;
        // The wait is random within its range, so several draws are checked for each count.
        for (int i = 0; i < 20; ++i) {
            const auto wait = host_wait_backoff(failures);
            EXPECT_GE(wait, base / 2) << failures;
            EXPECT_LT(wait, base) << failures;
        }
    }
}

TEST(HostWait, RequestCarriesTheHostsHeadersOnlyToAnHttpsOrigin) {
    // The id holds a slash and a question mark on purpose. Unescaped, they would split the path
    // and start the query early; the expected address has them as %2F and %3F.
    HostConfig config{"https://vm.example:8443", "tenant-1", "host/1?x", SecretBytes(std::string_view("secret"))};
    auto request = host_wait_request(config, 12);
    ASSERT_TRUE(request) << request.error().message();
    EXPECT_EQ(request->method, "GET");
    EXPECT_EQ(request->url, "https://vm.example:8443/v1/remote/hosts/host%2F1%3Fx/wait?seen=12");
    EXPECT_EQ(request->timeout, 40s);
    EXPECT_EQ(request->headers, (std::vector<std::pair<std::string, std::string>>{{"X-Tenant-Id", "tenant-1"},
                                                                                  {"X-Host-Secret", "secret"}}));
    // The server must be a bare https origin: plain http, an added path and a user name before the
    // host are each refused.
    for (std::string server : {"http://vm.example", "https://vm.example/path", "https://u@vm.example"}) {
        config.server = server;
        EXPECT_FALSE(host_wait_request(config, -1)) << server;
    }
    // A good origin is put back first, so that only the tenant id can cause the refusal. Its line
    // break would otherwise begin a second header line in the request.
    config.server = "https://vm.example";
    config.tenant_id = "t\r\nX-Evil: 1";
    EXPECT_FALSE(host_wait_request(config, -1));
}

TEST(HostWake, KeepsOneWakeUpForTheNextWaiter) {
    asio::io_context io;
    HostWake wake(io.get_executor());
    wake.notify_one();
    wake.notify_one();  // still one
    int woken = 0;
    // The coroutines reach `wake` and `woken` through this lambda object, so it has to stay alive
    // as long as one of them is suspended; a temporary lambda would not.
    auto waiter = [&]() -> asio::awaitable<void> {
        co_await wake.wait();
        ++woken;
    };
    // Two waiters meet one stored wake-up: one of them takes it, the other stays suspended until
    // the notification further down.
    asio::co_spawn(io, waiter(), asio::detached);
    asio::co_spawn(io, waiter(), asio::detached);
    io.run_for(50ms);
    EXPECT_EQ(woken, 1);
    EXPECT_FALSE(wake.pending());
    // A context that ran out of work stays stopped until it is restarted, so this lets the next
    // `run_for` handle events in either case.
    io.restart();
    wake.notify_one();  // the second waiter is waiting: it goes, nothing stays pending
    io.run_for(50ms);
    EXPECT_EQ(woken, 2);
    EXPECT_FALSE(wake.pending());
}

}  // namespace
}  // namespace velmora::desktop::runtime
