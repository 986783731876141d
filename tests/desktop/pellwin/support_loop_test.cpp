// The in-process Host's support loop against the development server, on virtual time: the
// heartbeat and its body, the back-off after failures and a wait the server asks for, the
// refusal that ends the Host, the policy and session list of a reply, the running session
// ended when the server no longer carries it, the expired support code, and the wake-up.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "desktop/pellwin/support_loop.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <mutex>

#include "desktop/runtime/runtime_thread.hpp"
#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "support/devserver.hpp"

#include "tests/desktop/pellwin/recorded_app.hpp"

namespace velmora::desktop::pellwin {
namespace {

using namespace std::chrono_literals;
using testing::kHostId;
using testing::kHostSecret;
using testing::kTenantId;

using Events = test::RecordedApp;

// Runs the support loop as a coroutine on the runtime's thread while the test's own thread watches
// from outside. What the two share is either behind mutex_ (the noted waits), asked of the server
// (the heartbeats) or read once run_loop has returned. A test changes host_, loop_, config_ or the
// server's answers first and then calls run_loop, once or several times; the server's records and
// waits_ carry over from one run to the next.
class SupportLoop : public ::testing::Test {
protected:
    void SetUp() override {
        host_.runtime = &rt_;
        host_.executor = thread_.executor();
        host_.api = runtime::https_transport();
        host_.blocking = async::blocking_pool(pool_);
        host_.clock = &clock_;
        loop_.host = &host_;
        loop_.screens = [] { return std::vector<std::string>{"Screen 1 · 1920 × 1080"}; };
        loop_.vitals = [](std::optional<os::LoadSample>&) { return os::SystemLoad{12, 100, 400}; };
        // Takes the middle of the random part of a wait, which makes the waits repeatable. A test
        // that looks at the ends of a range puts in its own function.
        loop_.jitter = [](retry::Duration max) { return max / 2; };
        // Virtual time: each wait is noted and passes at once (moving the clock on where a test
        // says so: the server signs its policies on its own clock).
        loop_.sleep = [this](retry::Duration wait) -> boost::asio::awaitable<void> {
            bool hold = false;
            {
                // The loop calls this on the runtime's thread while waits() copies the list on the
                // test's thread.
                std::lock_guard lock(mutex_);
                waits_.push_back(wait);
                // The wait just noted is counted already: with limit_ at 1 the first wait gives 1
                // > 1 and passes, the second gives 2 > 1 and is held.
                hold = waits_.size() > limit_;
            }
            if (advance_clock_) clock_.advance(std::chrono::duration_cast<std::chrono::nanoseconds>(wait));
            // Even a wait of 0 s goes through a real timer, so the coroutine suspends and a posted
            // wake-up or a stop gets its turn on the same thread. The held hour is real time, far
            // longer than run_loop is ready to wait.
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, hold ? 1h : 0s);
            co_await timer.async_wait(boost::asio::use_awaitable);
        };
        security::Policy policy;
        policy.version = 1;
        policy.tenant_id = std::string(kTenantId);
        policy.client_id = "client-1";
        policy.host_id = std::string(kHostId);
        policy.permissions = 0x1FF;
        policy.mode = "AskFirst";
        policy.revision = 3;
        set_policy(policy);
        config_.server = server_->origin();
        config_.tenant_id = std::string(kTenantId);
        config_.client_id = "client-1";
        config_.host_id = std::string(kHostId);
        config_.credential = SecretBytes(kHostSecret);
        // The server signs its policies with this signer, so the loop can check them against the
        // key given here.
        config_.issuer = server_->signer().issuer_key();
    }
    // The runtime's thread is stopped before join() waits for the pool, so the coroutines hand the
    // pool no new work meanwhile, and both are done with before the members they refer to are
    // destroyed.
    void TearDown() override {
        thread_.stop();
        pool_.join();
    }
    // Gives the server the policy to send with its answers and keeps a copy in policy_, from which
    // tests derive variants. Each call overwrites that copy, so variants of the first policy have
    // to be made before the next call.
    void set_policy(security::Policy p) {
        policy_ = p;
        p.expires_at = 0;  // signed afresh for each answer, a minute ahead
        ASSERT_TRUE(server_->set_host_policy(std::string(kTenantId), std::string(kHostId), p));
    }
    std::string path() const { return "/v1/remote/hosts/" + std::string(kHostId) + "/heartbeat"; }
    // Queues answers for the loop's next heartbeats; once they are used up the server answers by
    // itself again.
    void script(std::vector<devserver::ScriptedAnswer> answers) { ASSERT_TRUE(server_->script_answers("POST", path(), std::move(answers))); }
    static devserver::ScriptedAnswer answer(unsigned status, std::vector<std::pair<std::string, std::string>> headers = {}) {
        return devserver::ScriptedAnswer{status, "{}", {}, std::move(headers), {}};
    }
    // Counts the heartbeats the server has recorded. A request met with a scripted failure is not
    // among them, so a test can wait for the first real success after a row of failures.
    std::size_t heartbeats() {
        auto records = server_->host_records(std::string(kTenantId), std::string(kHostId));
        return records ? records->heartbeats.size() : 0;
    }
    // Counts the requests sent to the heartbeat's path, whatever they were answered.
    std::size_t seen_heartbeats() {
        std::size_t n = 0;
        // Held by name so that the list outlives the loop that walks through it.
        const auto seen = server_->seen_requests();
        for (const auto& r : *seen)
            if (r.target == path()) ++n;
        return n;
    }

    // Runs the loop until it ends by itself, or until `until` holds and it is stopped.
    Status run_loop(std::function<bool()> until = nullptr, std::function<void(HostRun&)> prepare = nullptr) {
        // Without `until` nothing cancels stop_, so such a run has to end by itself. With it, the
        // token is spent afterwards, and a test that runs the loop again must first put a new one
        // in stop_.
        std::promise<Status> done;
        auto result = done.get_future();
        // The coroutine uses this function's locals and parameters by reference. That holds
        // because result.get() below blocks until the coroutine has finished.
        auto body = [&]() -> boost::asio::awaitable<Status> {
            // (g++ 12 mishandles a co_await inside a braced initialiser.)
            const auto executor = co_await boost::asio::this_coro::executor;
            HostRun run{config_, events_, stop_, {}, grants::ReplayGuard(config_.tenant_id, config_.host_id, config_.client_id, "k"),
                        std::nullopt, std::make_shared<runtime::HostWake>(executor), std::nullopt};
            // Every run starts with a new guard, so the lowest policy revision it takes is set
            // here, before `prepare` and the first reply. A policy at the floor itself passes:
            // revision 3 is accepted with a floor of 3.
            run.guard.raise_policy_floor(accepted_revision_);
            // Lets a test reach the run while it is going. The pointer is set, read and cleared on
            // the runtime's thread, which is why it needs no lock, and it is cleared before `run`
            // goes out of scope.
            run_ = &run;
            if (prepare) prepare(run);
            Status s = co_await run_support_loop(loop_, run);
            run_ = nullptr;
            co_return s;
        };
        boost::asio::co_spawn(thread_.executor(), body(), [&](std::exception_ptr e, Status s) {
            // An exception would otherwise be lost with the coroutine; here it becomes a failed
            // status, and the caller's check of the result reports it.
            done.set_value(e ? Status(fail("escaped")) : std::move(s));
        });
        if (until) {
            // Looks about once a millisecond, for some 20 s at the least, on the test's thread.
            // The condition is evaluated once more after the loop, so it should be one that stays
            // true once it holds.
            for (int i = 0; i < 20000 && !until(); ++i) std::this_thread::sleep_for(1ms);
            EXPECT_TRUE(until());
            stop_.cancel();
        }
        // Marks the test as failed after 30 s, but get() still waits for the coroutine, since its
        // references into this frame must not be left dangling.
        EXPECT_EQ(result.wait_for(30s), std::future_status::ready);
        return result.get();
    }
    std::vector<retry::Duration> waits() {
        std::lock_guard lock(mutex_);
        return waits_;
    }

    std::unique_ptr<devserver::DevServer> server_ = testing::start_devserver(testing::with_hooks());
    // Starts at the real time, because the server dates its policies by its own clock and they
    // have to be valid on this one too. The fraction is cut off as the code reckons in whole Unix
    // seconds.
    ManualClock clock_{std::chrono::system_clock::time_point(
        std::chrono::seconds(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())))};
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    HostServices host_;
    SupportLoopServices loop_;
    security::HostConfig config_;
    security::Policy policy_;
    std::uint64_t accepted_revision_ = 3;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    async::CancellationToken stop_;
    HostRun* run_ = nullptr;
    std::mutex mutex_;
    std::vector<retry::Duration> waits_;
    // Compared with the total in waits_, which runs of the same test add to unless it is cleared.
    std::size_t limit_ = 1000;
    // When set, a wait also moves clock_ on by its length, so that tests of expiry see time pass.
    // Otherwise the clock stands still however many waits go by.
    bool advance_clock_ = false;  // waits after this many are held (until the stop or a wake-up)
};

TEST_F(SupportLoop, TheFirstHeartbeatGoesAtOnceAndTheNextFiveSecondsLater) {
    ASSERT_TRUE(run_loop([&] { return heartbeats() >= 3; }));
    const auto w = waits();
    // The loop notes a wait before each heartbeat, the first included, so three heartbeats mean at
    // least three waits.
    ASSERT_GE(w.size(), 3u);
    EXPECT_EQ(w[0], retry::Duration(0));
    EXPECT_EQ(w[1], retry::Duration(5s));
    EXPECT_EQ(w[2], retry::Duration(5s));
    auto records = server_->host_records(std::string(kTenantId), std::string(kHostId));
    // The three numbers come from the fixture's SystemLoad{12, 100, 400}: percent, bytes used,
    // bytes in total. The text lists the keys in alphabetical order, which makes a plain
    // comparison possible.
    EXPECT_EQ(json::to_text(records->heartbeats.front()),
              R"j({"capabilities":["resume"],"encoder":"DXGI or GDI / JPEG (software)","screens":["Screen 1 · 1920 × 1080"],)j"
              R"j("vitals":{"cpuPercent":12,"memoryTotalBytes":400,"memoryUsedBytes":100}})j");
    // A first heartbeat that succeeds is not announced; "online" is reported only after an
    // "offline".
    EXPECT_TRUE(events_->all().empty());
}

TEST_F(SupportLoop, FailuresBackOffAndTheFirstSuccessSaysOnline) {
    std::vector<devserver::ScriptedAnswer> failures(7, answer(500));
    script(failures);
    loop_.jitter = [](retry::Duration) { return retry::Duration(0); };  // the lower end of each range
    // Waits for the second success rather than the first, because the ninth wait, back at the
    // regular 5 s, comes between the two.
    ASSERT_TRUE(run_loop([&] { return heartbeats() >= 2; }));
    const auto w = waits();
    ASSERT_GE(w.size(), 9u);
    // The base doubles from 5 s and is capped at 300 s; half of it is fixed and the jitter gets
    // the other half. With no jitter the seven failures give 2.5, 5, 10, 20, 40 and 80 s and then,
    // as 320 is cut to 300, 150 s. The leading 0 s is the wait before the first heartbeat, the
    // last 5 s the one after the success.
    const std::vector<retry::Duration> lower = {0s, 2500ms, 5s, 10s, 20s, 40s, 80s, 150s, 5s};
    EXPECT_EQ(std::vector<retry::Duration>(w.begin(), w.begin() + 9), lower);
    const auto events = events_->all();
    ASSERT_EQ(events.size(), 8u);
    // The wait of 2500 ms is cut to whole seconds, hence "2" in both the text and retryIn.
    EXPECT_EQ(events[0], "{\"message\":\"Can\u2019t reach the support server; retrying in 2 s. Host server returned 500 Internal Server Error\","
                         "\"retryIn\":2,\"type\":\"offline\"}");
    EXPECT_EQ(events[7], R"({"type":"online"})");
    // And the upper ends: a base of 5 s at the first failure, 300 s from the seventh.
    const auto most = [](retry::Duration max) { return max; };
    EXPECT_EQ(heartbeat_backoff(1, most), retry::Duration(5s));
    EXPECT_EQ(heartbeat_backoff(3, most), retry::Duration(20s));
    EXPECT_EQ(heartbeat_backoff(7, most), retry::Duration(300s));
    // A very long row of failures must stay at the cap and not overflow the doubling.
    EXPECT_EQ(heartbeat_backoff(1000, most), retry::Duration(300s));
    EXPECT_EQ(heartbeat_backoff(7, [](retry::Duration) { return retry::Duration(0); }), retry::Duration(150s));
}

TEST_F(SupportLoop, AWaitTheServerAsksForIsTheNextWait) {
    script({answer(503, {{"Retry-After", "120"}})});
    ASSERT_TRUE(run_loop([&] { return heartbeats() >= 1; }));
    const auto w = waits();
    ASSERT_GE(w.size(), 2u);
    // The server's 120 s are the least the loop may wait, with up to half as much again on top.
    // The ordinary wait after a first failure would be 3.75 s with this jitter, so a value in this
    // range can only come from the header.
    EXPECT_GE(w[1], retry::Duration(120s));
    EXPECT_LE(w[1], retry::Duration(180s));
    const auto events = events_->all();
    ASSERT_FALSE(events.empty());
    EXPECT_NE(events[0].find("Host server asked to wait "), std::string::npos) << events[0];
}

TEST_F(SupportLoop, ARefusalEndsTheHost) {
    // These runs have no `until`: the loop must return by itself on the first refusal instead of
    // backing off as it does after a 500. Since stop_ is not cancelled, the four runs can share
    // it.
    for (unsigned status : {401u, 403u, 404u, 410u}) {
        script({answer(status)});
        Status s = run_loop();
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(),
                  "The support server no longer accepts this computer (" + std::to_string(status) + "). Get a new code to continue.");
    }
}

TEST_F(SupportLoop, AnExpiredSupportCodeEndsAHostWithNothingToServe) {
    advance_clock_ = true;
    // Lies between the second heartbeat and the third. The clock has to move with the waits here,
    // or the code would never run out.
    config_.code_expires_at = session::unix_now(clock_) + 7;
    Status s = run_loop();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "Your support code expired. Get a new code to continue.");
    EXPECT_EQ(seen_heartbeats(), 2u);  // at 0 s and 5 s; at 10 s the code has run out
}

TEST_F(SupportLoop, ABadPolicyOrNoSessionListIsRejectedAndEndsTheSession) {
    accepted_revision_ = 4;  // the policy's revision 3 lies below what was accepted
    // A copy taken on the way in, as the run and its CurrentSession are gone when run_loop
    // returns. The copy shares the token's state and the ended_by_host flag with the original, so
    // it shows what the loop did to them.
    std::optional<CurrentSession> session;
    ASSERT_TRUE(run_loop([&] { return !events_->all().empty(); },
                         [&](HostRun& run) {
                             run.current = CurrentSession{"s1", run.stop.child(), {}, std::make_shared<std::atomic<bool>>(false)};
                             session = run.current;
                         }));
    EXPECT_EQ(events_->all().front(), R"({"message":"Server policy rejected: Invalid heartbeat policy","type":"rejected"})");
    EXPECT_TRUE(session->stop.is_cancelled());
    EXPECT_TRUE(*session->ended_by_host);

    accepted_revision_ = 3;
    // The first run ended by cancelling the old token; with that one the loop would stop at once.
    stop_ = async::CancellationToken();
    events_->seen.clear();
    // "sessions" is an object here where a list is expected. The policy passes this time, as the
    // floor is back at 3, so the rejection is about the list alone.
    ASSERT_TRUE(server_->queue_heartbeat_members(std::string(kTenantId), std::string(kHostId), json::Object{{"sessions", json::Object{}}}));
    ASSERT_TRUE(run_loop([&] { return !events_->all().empty(); }));
    EXPECT_EQ(events_->all().front(), R"({"message":"Server response did not list sessions","type":"rejected"})");
}

TEST_F(SupportLoop, ASessionMissingFromTheListEndsResumablyAndAPolicyThatNoLongerServesEndsItForGood) {
    std::optional<CurrentSession> session;
    ASSERT_TRUE(run_loop([&] { return session && session->stop.is_cancelled(); },
                         [&](HostRun& run) {
                             run.current = CurrentSession{"s1", run.stop.child(), {}, std::make_shared<std::atomic<bool>>(false)};
                             session = run.current;
                         }));
    // An ending because the session is not listed leaves the flag false, which is what sets it
    // apart from the endings below.
    EXPECT_FALSE(*session->ended_by_host);
    // A new revision of the policy, a stopped policy and one in mode "Off" end it for good.
    security::Policy newer = policy_;
    // The three variants are made before the loop below, whose set_policy calls replace policy_.
    // Only this one has a higher revision; the other two stay at 3 and so end the session by their
    // state. Coming after revision 4 they are still accepted, because each run has a new guard.
    newer.revision = 4;
    security::Policy stopped = policy_;
    stopped.stopped = true;
    security::Policy off = policy_;
    off.mode = "Off";
    for (const auto& [name, policy] : {std::pair{"a new revision", newer}, {"stopped", stopped}, {"Off", off}}) {
        SCOPED_TRACE(name);
        set_policy(policy);
        stop_ = async::CancellationToken();
        // Without this the condition would find the cancelled session of the round before and hold
        // at once.
        session.reset();
        ASSERT_TRUE(run_loop([&] { return session && session->stop.is_cancelled(); },
                             [&](HostRun& run) {
                                 run.current = CurrentSession{"s1", run.stop.child(), {}, std::make_shared<std::atomic<bool>>(false)};
                                 session = run.current;
                             }));
        EXPECT_TRUE(*session->ended_by_host);
    }
}

TEST_F(SupportLoop, AWakeUpSendsTheNextHeartbeatAtOnce) {
    limit_ = 1;  // the wait after the first heartbeat lasts an hour
    // Waits for the first heartbeat from outside and then posts the wake-up to the runtime's
    // thread, the only one that may touch run_. The bounded count lets the thread end, and join()
    // return, even if no heartbeat comes.
    std::thread waker([&] {
        for (int i = 0; i < 20000 && heartbeats() < 1; ++i) std::this_thread::sleep_for(1ms);
        boost::asio::post(thread_.executor(), [&] {
            if (run_) run_->wake->notify_one();
        });
    });
    ASSERT_TRUE(run_loop([&] { return heartbeats() >= 2; }));
    waker.join();
    // The second wait was an hour long: only the wake-up can have ended it (the loop may have
    // begun its third wait by the time it is stopped).
    EXPECT_GE(waits().size(), 2u);
    EXPECT_LE(waits().size(), 3u);
}

TEST_F(SupportLoop, OnePendingRequestOfItsOwnIsHandedOnPerRound) {
    // Of the four entries w1 is pending but watches another session, and s0 is active already. s1
    // and s2 are both requests of their own, since an observerOf of null counts the same as none,
    // and the first in the list is taken.
    const json::Array listed{json::Object{{"id", "w1"}, {"state", "pending"}, {"observerOf", "s0"}},
                             json::Object{{"id", "s0"}, {"state", "active"}},
                             json::Object{{"id", "s1"}, {"state", "pending"}, {"observerOf", nullptr}},
                             json::Object{{"id", "s2"}, {"state", "pending"}}};
    // Applies to one reply only. The later ones do not list s2, so it is not handed on within this
    // run.
    ASSERT_TRUE(server_->queue_heartbeat_members(std::string(kTenantId), std::string(kHostId), json::Object{{"sessions", listed}}));
    std::vector<std::string> handed;
    loop_.admit = [&](HostRun&, const json::Value& entry, const security::Policy& policy) -> boost::asio::awaitable<std::optional<Status>> {
        EXPECT_EQ(policy.revision, 3u);
        handed.push_back(*entry.find("id")->as_string());
        // An empty result lets the loop go on with its heartbeats.
        co_return std::nullopt;
    };
    ASSERT_TRUE(run_loop([&] { return heartbeats() >= 2; }));
    // The round that listed them hands on s1 alone; s2 waits for a later round.
    EXPECT_EQ(handed, std::vector<std::string>{"s1"});
    // A stopped policy takes no request.
    security::Policy stopped = policy_;
    stopped.stopped = true;
    set_policy(stopped);
    handed.clear();
    stop_ = async::CancellationToken();
    ASSERT_TRUE(server_->queue_heartbeat_members(std::string(kTenantId), std::string(kHostId), json::Object{{"sessions", listed}}));
    // The server's record still holds the heartbeats of the first run, so the count continues from
    // there.
    ASSERT_TRUE(run_loop([&] { return heartbeats() >= 4; }));
    EXPECT_TRUE(handed.empty());
}

TEST_F(SupportLoop, TheStopEndsTheLoopAtItsWait) {
    // The second wait lasts an hour, so the run can finish in time only if the stop breaks off the
    // wait itself, and no second heartbeat may follow.
    limit_ = 1;
    ASSERT_TRUE(run_loop([&] { return heartbeats() >= 1; }));
    EXPECT_EQ(heartbeats(), 1u);
}


TEST_F(SupportLoop, AWatcherListedInManyRepliesStartsOneTask) {
    // Only w1 calls for a task: w2 is active already, and w3 watches s9, which is not the session
    // running here. s1 is listed as well, because the loop would end a current session that is
    // missing.
    const json::Array listed{json::Object{{"id", "s1"}, {"state", "active"}},
                             json::Object{{"id", "w1"}, {"state", "pending"}, {"observerOf", "s1"}},
                             json::Object{{"id", "w2"}, {"state", "active"}, {"observerOf", "s1"}},
                             json::Object{{"id", "w3"}, {"state", "pending"}, {"observerOf", "s9"}}};
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(server_->queue_heartbeat_members(std::string(kTenantId), std::string(kHostId), json::Object{{"sessions", listed}}));
    // Set so that the empty key in the watcher's copy of the configuration means it was taken out,
    // not that there was none.
    config_.private_key = SecretBytes(std::string_view("the Host's private key"));
    std::vector<WatcherRequest> started;
    loop_.start_watcher = [&](WatcherRequest r) { started.push_back(std::move(r)); };
    ASSERT_TRUE(run_loop([&] { return heartbeats() >= 10; },
                         [&](HostRun& run) {
                             run.current = CurrentSession{"s1", run.stop.child(), {}, std::make_shared<std::atomic<bool>>(false)};
                         }));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].watcher_id, "w1");
    // It posts as the Host, and holds no copy of the Host's private key.
    EXPECT_EQ(started[0].config.credential.view(), kHostSecret);
    EXPECT_TRUE(started[0].config.private_key.empty());
    // The entry carries no grant, yet the task is started: the failed check travels in the
    // request, and the watcher's task is what reports the refusal.
    ASSERT_FALSE(started[0].grant);
    EXPECT_EQ(started[0].grant.error().message(), "Missing watcher grant");
}

TEST_F(SupportLoop, ARefusedRequestIsPassedOverUntilItsTimeRunsOut) {
    const json::Array listed{json::Object{{"id", "s1"}, {"state", "pending"}}, json::Object{{"id", "s2"}, {"state", "pending"}}};
    ASSERT_TRUE(server_->queue_heartbeat_members(std::string(kTenantId), std::string(kHostId), json::Object{{"sessions", listed}}));
    std::vector<std::string> handed;
    loop_.admit = [&](HostRun&, const json::Value& entry, const security::Policy&) -> boost::asio::awaitable<std::optional<Status>> {
        handed.push_back(*entry.find("id")->as_string());
        co_return std::nullopt;
    };
    const std::uint64_t now = session::unix_now(clock_);
    // s1 comes first in the list but is still refused for 240 s, and the clock stands still in
    // this test, so the loop must pass over it and take s2 in the same round.
    ASSERT_TRUE(run_loop([&] { return heartbeats() >= 1 && !handed.empty(); },
                         [&](HostRun& run) { run.refused = {{"s1", now + 240}, {"old", now}}; }));
    EXPECT_EQ(handed.front(), "s2");
}

TEST_F(SupportLoop, RunOnceSupportEndsAfterItsSessionOnceNothingFollows) {
    advance_clock_ = true;
    config_.pellwin = true;
    for (bool with_record : {true, false}) {
        stop_ = async::CancellationToken();
        waits_.clear();
        const std::uint64_t start = session::unix_now(clock_);
        Status s = run_loop(nullptr, [&](HostRun& run) {
            CurrentSession ended{"s1", run.stop.child(), {}, std::make_shared<std::atomic<bool>>(false)};
            // With a consent record the Host stays for 300 s after the session, without one for 30
            // s. This line is the only difference between the two rounds.
            if (with_record) *ended.result->lock() = ConsentRecord{"s1", "t", "k", start, 3};
            ended.permissions = 3;
            // The session is over before the loop's first round, so the time is counted from the
            // start of the run.
            ended.ended.cancel();
            run.current = ended;
        });
        ASSERT_TRUE(s);
        const std::uint64_t waited = session::unix_now(clock_) - start;
        const std::uint64_t deadline = with_record ? 300 : 30;
        // The loop looks at the clock between heartbeats, 5 s apart, and the deadline itself is
        // still within the time. The end may therefore come up to one interval late: at 305 s for
        // a deadline of 300.
        EXPECT_GT(waited, deadline);
        EXPECT_LE(waited, deadline + 5);
    }
}

}  // namespace
}  // namespace velmora::desktop::pellwin
