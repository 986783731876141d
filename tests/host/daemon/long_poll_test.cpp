// The long poll against the development server over real HTTPS on loopback,
// on injected time: the task's clock is a virtual one and each wait it means
// to make is noted and passed at once (or, to cancel in it, held), so the
// 1 s, 30 s, 600 s, Retry-After and back-off waits are seen exactly without
// being waited. The server's scripted answers stand for what a real server
// may send; one test runs against the server's own wait route.

#include "host/daemon/long_poll.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "support/async.hpp"
#include "support/devserver.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;
using devserver::ScriptedAnswer;
using testing::kHostId;
using testing::kHostSecret;
using testing::kTenantId;
using Duration = std::chrono::steady_clock::duration;

const std::string kWaitPath = "/v1/remote/hosts/host-1/wait";

ScriptedAnswer answer(unsigned status, std::string body = "{}",
                      std::vector<std::pair<std::string, std::string>> headers = {},
                      std::chrono::milliseconds delay = 0ms) {
    ScriptedAnswer a;
    a.status = status;
    a.body = std::move(body);
    a.headers = std::move(headers);
    a.delay = delay;
    return a;
}
ScriptedAnswer version(std::string raw) { return answer(200, R"({"version":)" + raw + "}"); }

IdentitySnapshot snapshot_of(const devserver::DevServer& server, std::string tenant = std::string(kTenantId)) {
    return IdentitySnapshot{server.origin(), std::move(tenant), std::string(kHostId), SecretBytes(kHostSecret)};
}

// One wait the task meant to make, with what it had published when it began.
struct Waited {
    Duration asked;
    bool online;
};

class LongPollTest : public ::testing::Test {
protected:
    void SetUp() override {
        devserver::Options options = testing::with_hooks();
        options.wait_hold = 300ms;
        server = testing::start_devserver(std::move(options));
        sender.emplace(snapshot_of(*server));
    }

    void script(std::vector<ScriptedAnswer> answers) {
        ASSERT_TRUE(server->script_answers("GET", kWaitPath, std::move(answers)));
    }
    std::vector<devserver::SeenRequest> waits_seen() {
        std::vector<devserver::SeenRequest> out;
        auto all = server->seen_requests();
        if (!all) throw std::runtime_error(all.error().chain());
        for (auto& r : *all)
            if (r.target.starts_with(kWaitPath)) out.push_back(r);
        return out;
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (auto& r : waits_seen()) out.push_back(r.target.substr(kWaitPath.size()));
        return out;
    }

    LongPollTimes times() {
        LongPollTimes t;
        t.request_limit = request_limit;
        t.now = [this] {
            const auto at = virtual_now;
            virtual_now += step;
            return at;
        };
        t.wait = [this](Duration asked) -> Duration {
            waited.push_back({asked, online->load()});
            virtual_now += asked;
            if (waited.size() >= cancel_at_wait) {
                cancel.cancel();
                return 1h;  // held: only the cancellation ends it
            }
            return 0ms;
        };
        return t;
    }
    void run_poll() { run_poll(times()); }
    void run_poll(LongPollTimes t) {
        auto task = long_poll(sender->subscribe(), events_changed, online, cancel, std::move(t));
        runtime.run(
            [](boost::asio::awaitable<void> op) -> boost::asio::awaitable<bool> {
                co_await std::move(op);
                co_return true;
            }(std::move(task)),
            30s);
    }
    // Runs `side` beside the poll on the test's runtime.
    void beside(std::function<boost::asio::awaitable<void>()> side) {
        boost::asio::co_spawn(runtime.io(), std::move(side), boost::asio::detached);
    }
    // Waits on the runtime until the server has seen `n` wait requests.
    boost::asio::awaitable<void> until_seen(std::size_t n) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (waits_seen().size() < n) {
            timer.expires_after(5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
    }

    std::unique_ptr<devserver::DevServer> server;
    testing::Runtime runtime;
    std::optional<async::WatchSender<IdentitySnapshot>> sender;
    std::shared_ptr<async::Notify> events_changed = std::make_shared<async::Notify>();
    std::shared_ptr<std::atomic<bool>> online = std::make_shared<std::atomic<bool>>(false);
    async::CancellationToken cancel;
    Duration request_limit = 5s;
    std::chrono::steady_clock::time_point virtual_now{};
    Duration step = 0ms;  // how far the virtual clock moves at each reading
    std::vector<Waited> waited;
    std::size_t cancel_at_wait = SIZE_MAX;
    // Taken at each wait: whether the daemon was woken since the last one.
    std::vector<bool> woken;
};

TEST_F(LongPollTest, TheVersionSequenceWakesTheDaemonOnlyWhenAKnownVersionMoves) {
    script({version("7"), version("8"), version("8")});
    cancel_at_wait = 3;
    LongPollTimes t = times();
    auto wait = t.wait;
    // Note at each wait whether the daemon was woken since the previous one.
    auto noting = [this, wait](Duration asked) {
        woken.push_back(events_changed->try_notified());
        return wait(asked);
    };
    t.wait = noting;
    run_poll(std::move(t));
    EXPECT_EQ(targets(), (std::vector<std::string>{"?seen=-1", "?seen=7", "?seen=8"}));
    EXPECT_EQ(woken, (std::vector<bool>{false, true, false}));
    ASSERT_EQ(waited.size(), 3u);
    for (const Waited& w : waited) {
        EXPECT_EQ(w.asked, 1s);  // the pace: nothing of the second had passed
        EXPECT_TRUE(w.online);
    }
    for (const auto& r : waits_seen()) EXPECT_EQ(r.tenant_id, kTenantId);
}

TEST_F(LongPollTest, TheNextPollIsSentOneSecondAfterThePreviousBegan) {
    script({version("1"), version("2")});
    cancel_at_wait = 1;
    step = 400ms;  // the answer came 400 ms after the poll began
    run_poll();
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_EQ(waited[0].asked, 600ms);

    // An answer later than a second: the next poll at once, with no pacing wait.
    waited.clear();
    cancel = async::CancellationToken();
    script({version("1"), answer(500)});
    cancel_at_wait = 1;
    step = 1500ms;
    run_poll();
    ASSERT_EQ(waited.size(), 1u);
    EXPECT_GE(waited[0].asked, 2500ms);  // the 500's back-off, not a pace
}

TEST_F(LongPollTest, AnAnswerWithoutAValidVersionWaitsThirtySecondsOfflineAndForgetsTheVersion) {
    script({version("5"), version(R"("7")"), version("7.5"), answer(200, R"({"other":1})"), version("null"),
            answer(200, "not json")});
    cancel_at_wait = 6;
    run_poll();
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"?seen=-1", "?seen=5", "?seen=-1", "?seen=-1", "?seen=-1", "?seen=-1"}));
    ASSERT_EQ(waited.size(), 6u);
    EXPECT_EQ(waited[0].asked, 1s);
    for (std::size_t i = 1; i < 6; ++i) {
        EXPECT_EQ(waited[i].asked, 30s) << i;
        EXPECT_FALSE(waited[i].online) << i;
    }
}

// Whether `d` lies in [low, high).
::testing::AssertionResult within(Duration d, Duration low, Duration high) {
    if (d >= low && d < high) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << std::chrono::duration<double>(d).count() << " s is outside ["
                                         << std::chrono::duration<double>(low).count() << ", "
                                         << std::chrono::duration<double>(high).count() << ")";
}

TEST_F(LongPollTest, FailuresBackOffAndAGoodAnswerResetsThem) {
    // 404 waits 600 s and is not counted; the second 500 is the second failure.
    script({answer(500), answer(404), answer(500), answer(500), version("3"), answer(500)});
    cancel_at_wait = 6;
    run_poll();
    ASSERT_EQ(waited.size(), 6u);
    EXPECT_TRUE(within(waited[0].asked, 2500ms, 5s));
    EXPECT_EQ(waited[1].asked, 600s);
    EXPECT_TRUE(within(waited[2].asked, 5s, 10s));
    EXPECT_TRUE(within(waited[3].asked, 10s, 20s));
    EXPECT_EQ(waited[4].asked, 1s);
    EXPECT_TRUE(within(waited[5].asked, 2500ms, 5s));
    for (std::size_t i : {0u, 1u, 2u, 3u, 5u}) EXPECT_FALSE(waited[i].online) << i;
    EXPECT_TRUE(waited[4].online);
}

TEST_F(LongPollTest, RetryAfterIsHonouredOnlyWhereTheServerMayAskForIt) {
    script({answer(429, "{}", {{"Retry-After", "10"}}), answer(429), answer(503, "{}", {{"Retry-After", "0"}}),
            answer(500, "{}", {{"Retry-After", "10"}}), answer(302, "{}", {{"Location", "https://elsewhere/"}})});
    cancel_at_wait = 5;
    run_poll();
    ASSERT_EQ(waited.size(), 5u);
    EXPECT_TRUE(within(waited[0].asked, 10s, 15s));
    EXPECT_TRUE(within(waited[1].asked, 5s, 10s));  // no header: the back-off of the second failure
    EXPECT_TRUE(within(waited[2].asked, 1s, 1500ms));
    EXPECT_TRUE(within(waited[3].asked, 20s, 40s));  // a 500's header counts for nothing
    EXPECT_TRUE(within(waited[4].asked, 40s, 80s));  // a redirect is a refusal, not followed
    EXPECT_EQ(waits_seen().size(), 5u);
}

TEST_F(LongPollTest, AnAnswerHeldPastTheLimitIsACountedFailure) {
    request_limit = 300ms;
    script({answer(200, R"({"version":1})", {}, 2000ms), answer(500)});
    cancel_at_wait = 2;
    run_poll();
    ASSERT_EQ(waited.size(), 2u);
    EXPECT_TRUE(within(waited[0].asked, 2500ms, 5s));
    EXPECT_TRUE(within(waited[1].asked, 5s, 10s));
}

TEST_F(LongPollTest, ANewIdentityAbandonsThePollAndTheNextCarriesItsHeadersWithNoVersion) {
    script({version("3"), answer(200, R"({"version":4})", {}, 5000ms), version("9")});
    cancel_at_wait = 2;
    beside([this]() -> boost::asio::awaitable<void> {
        co_await until_seen(2);
        sender->send(snapshot_of(*server, "tenant-2"));
    });
    run_poll();
    auto seen = waits_seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].target, kWaitPath + "?seen=3");
    EXPECT_EQ(seen[1].tenant_id, kTenantId);
    EXPECT_EQ(seen[2].target, kWaitPath + "?seen=-1");
    EXPECT_EQ(seen[2].tenant_id, "tenant-2");
    // Abandoning is no failure: the pace of two good answers, nothing else.
    ASSERT_EQ(waited.size(), 2u);
    EXPECT_EQ(waited[1].asked, 1s);
    EXPECT_TRUE(waited[1].online);
}

TEST_F(LongPollTest, CancellingInAnyStateEndsTheTaskWithoutAnotherRequest) {
    // Polling: the answer is held.
    script({answer(200, R"({"version":1})", {}, 5000ms)});
    beside([this]() -> boost::asio::awaitable<void> {
        co_await until_seen(1);
        cancel.cancel();
    });
    run_poll();
    EXPECT_EQ(waits_seen().size(), 1u);
    EXPECT_TRUE(waited.empty());

    // Pacing, and each kind of failure wait.
    const std::vector<ScriptedAnswer> firsts = {version("1"), version(R"("x")"), answer(404), answer(500),
                                                answer(503, "{}", {{"Retry-After", "5"}})};
    for (const ScriptedAnswer& first : firsts) {
        const std::size_t before = waits_seen().size();
        cancel = async::CancellationToken();
        waited.clear();
        cancel_at_wait = 1;
        script({first, version("2")});
        run_poll();
        EXPECT_EQ(waits_seen().size(), before + 1) << first.status << " " << first.body;
        EXPECT_EQ(waited.size(), 1u);
    }
}

TEST_F(LongPollTest, TheServersOwnWaitRouteWakesTheDaemonWhenItsVersionMoves) {
    cancel_at_wait = 2;
    LongPollTimes t = times();
    auto wait = t.wait;
    t.wait = [this, wait](Duration asked) {
        woken.push_back(events_changed->try_notified());
        return wait(asked);
    };
    beside([this]() -> boost::asio::awaitable<void> {
        // The second poll (seen=0) is held until the server has news.
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
        while (*server->held_waits(std::string(kTenantId), std::string(kHostId)) == 0) {
            timer.expires_after(5ms);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        (void)server->wake_host(std::string(kTenantId), std::string(kHostId));
    });
    run_poll(std::move(t));
    EXPECT_EQ(targets(), (std::vector<std::string>{"?seen=-1", "?seen=0"}));
    EXPECT_EQ(woken, (std::vector<bool>{false, true}));
}

TEST_F(LongPollTest, TheHostIdReachesTheServerAsOnePathSegment) {
    struct Case {
        std::string host_id;
        std::string target;
    } cases[] = {
        {"a/b", "/v1/remote/hosts/a%2Fb/wait?seen=-1"},
        {"..", "/v1/remote/hosts/%2E%2E/wait?seen=-1"},
        {"x?seen=5", "/v1/remote/hosts/x%3Fseen%3D5/wait?seen=-1"},
        {"y#z", "/v1/remote/hosts/y%23z/wait?seen=-1"},
    };
    for (const Case& c : cases) {
        const std::size_t before = server->seen_requests()->size();
        IdentitySnapshot identity = snapshot_of(*server);
        identity.host_id = c.host_id;
        sender->send(std::move(identity));
        cancel = async::CancellationToken();
        waited.clear();
        cancel_at_wait = 1;  // the server knows no such Host: a refusal and its wait
        run_poll();
        auto seen = *server->seen_requests();
        ASSERT_EQ(seen.size(), before + 1) << c.host_id;
        EXPECT_EQ(seen.back().target, c.target);
    }
}

TEST(LongPollReaders, TheVersionIsAnIntegerOfSixtyFourSignedBits) {
    struct Case {
        std::string body;
        std::optional<std::int64_t> version;
    } cases[] = {
        {R"({"version":0})", 0},
        {R"({"version":-5})", -5},
        {R"({"version":9223372036854775807})", INT64_MAX},
        {R"({"version":-9223372036854775808})", INT64_MIN},
        {R"({"version":9223372036854775808})", std::nullopt},
        {R"({"version":7.5})", std::nullopt},
        {R"({"version":"7"})", std::nullopt},
        {R"({"version":null})", std::nullopt},
        {R"({"other":7})", std::nullopt},
        {R"([7])", std::nullopt},
    };
    for (const Case& c : cases) {
        auto value = json::from_text<json::Value>(c.body);
        ASSERT_TRUE(value) << c.body;
        EXPECT_EQ(wait_version(*value), c.version) << c.body;
    }
}

TEST(LongPollReaders, TheBackOffDoublesFromTwoAndAHalfSecondsToFiveMinutes) {
    struct Case {
        std::uint32_t failures;
        Duration low, high;
    } cases[] = {
        {0, 2500ms, 5s},   {1, 2500ms, 5s},  {2, 5s, 10s},      {3, 10s, 20s},     {6, 80s, 160s},
        {7, 150s, 300s},   {20, 150s, 300s}, {21, 150s, 300s},  {UINT32_MAX, 150s, 300s},
    };
    for (const Case& c : cases)
        for (int i = 0; i < 50; ++i) EXPECT_TRUE(within(long_poll_backoff(c.failures), c.low, c.high)) << c.failures;
}

}  // namespace
}  // namespace velmora::daemon
