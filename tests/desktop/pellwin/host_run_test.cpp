// The in-process Host's task body with a stand-in support loop: the used-grant record read
// back (every unreadable form raises the watermark and tells the person at the PC once, another
// identity's record is ignored), the side tasks given their fields, and the teardown that stops
// the side tasks and waits for the running session.

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include "desktop/pellwin/host_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <fstream>
#include <future>
#include <mutex>

#include "desktop/pellwin/enrollment.hpp"
#include "desktop/pellwin/session_events.hpp"
#include "desktop/runtime/runtime_thread.hpp"
#include "engine/core/base64.hpp"
#include "engine/grants/used_grant_file.hpp"
#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

#include "tests/desktop/pellwin/recorded_app.hpp"

namespace velmora::desktop::pellwin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Events = test::RecordedApp;

// Compared as a whole string with what RecordedApp returns from named(), so the key order and the
// exact message text matter as much as the meaning.
constexpr std::string_view kRejected =
    R"(host-event {"message":"The record of used session grants could not be read; requests from before this restart are refused.","type":"rejected"})";

// Runs run_host on a real runtime thread while the test thread waits in run(). The support loop
// copies what it was given into the members below, and the tests check those copies after run()
// returns.
class HostRunTest : public ::testing::Test {
protected:
    // Only the server watcher and the support loop are set here. A test that needs the inventory,
    // the crash upload or tell_end sets it on services_ before it calls run().
    void SetUp() override {
        host_.runtime = &rt_;
        host_.app = events_;
        host_.executor = thread_.executor();
        host_.blocking = async::blocking_pool(pool_);
        host_.keys = &keys_;
        host_.data_folder = [this]() -> Result<fs::path> { return home_ / "data"; };
        host_.clock = &clock_;
        services_.host = &host_;
        // No server here: the watcher only notes what it was given and waits for its stop.
        services_.side.server_watcher = [this](runtime::HostConfig config, async::CancellationToken stop,
                                               std::shared_ptr<runtime::HostWake>) -> boost::asio::awaitable<void> {
            {
                // These fields are written inside a coroutine and read later on the test thread,
                // hence the lock around the writes. The block ends before the co_await, so the
                // mutex is not held while the coroutine is suspended.
                std::lock_guard lock(mutex_);
                watcher_host_ = config.host_id;
                watcher_stop_ = stop;
            }
            co_await stop.wait();
        };
        // Copies the run's state before handing over to loop_, so a test with its own loop still
        // gets watermark_, remembered_ and key_ filled in. With no loop_ set, the loop ends at
        // once with success.
        services_.support_loop = [this](HostRun& run) -> boost::asio::awaitable<Status> {
            {
                std::lock_guard lock(mutex_);
                watermark_ = run.guard.watermark();
                remembered_ = run.guard.size();
                path_ = run.used_grants;
                key_ = std::string(run.keys.private_key.view());
                stopped_at_loop_ = run.stop.is_cancelled();
            }
            // loop_ is a fixture member, so the lambda and its captures stay alive for as long as
            // the coroutine it returns.
            if (loop_) co_return co_await loop_(run);
            co_return Status{};
        };
        config_.tenant_id = "tenant";
        config_.client_id = "client";
        config_.host_id = "host-1";
        config_.public_key = "public-1";
        config_.server = "https://support.example";
        config_.credential = SecretBytes(std::string_view("secret"));
        // The configuration carries the key as base64 of 32 characters, while key_ receives the
        // decoded characters, so a test can tell whether the decoding took place.
        config_.private_key = SecretBytes(std::string_view(base64::encode(std::string_view("0123456789abcdef0123456789abcdef"))));
    }
    // The runtime thread goes first, so that its coroutines do not go on handing work to the pool
    // while join() waits for the pool to finish.
    void TearDown() override {
        thread_.stop();
        pool_.join();
    }

    // Turns the coroutine into a blocking call. The completion handler refers to the promise on
    // this stack, and so do many test lambdas to their test's locals, so this must not return
    // before run_host is done. Without an argument the token is one that no test cancels.
    Status run(async::CancellationToken stop = {}) {
        std::promise<Status> done;
        auto result = done.get_future();
        boost::asio::co_spawn(thread_.executor(), run_host(services_, config_, events_, stop),
                              [&](std::exception_ptr e, Status s) {
                                  // An exception that leaves run_host becomes a failed Status, so
                                  // the test fails on its own check instead of the exception
                                  // ending up in the runtime thread.
                                  done.set_value(e ? Status(fail("escaped")) : std::move(s));
                              });
        // A timeout is recorded as a failure, but get() below still waits for the handler, because
        // the handler writes to the local promise.
        EXPECT_EQ(result.wait_for(20s), std::future_status::ready);
        return result.get();
    }
    // No test here moves clock_, so a time computed before a run can be compared for equality with
    // one computed after it.
    std::uint64_t now() const { return session::unix_now(clock_); }
    // Has to name the same file that run_host builds from data_folder, or a sealed record would
    // count as absent and raise the watermark.
    fs::path record() const { return home_ / "data" / "grants.dpapi"; }
    // Writes any text as a correctly sealed record, so that only its content can be at fault.
    // Passing a different key store makes a record that keys_ cannot open. The ASSERTs leave only
    // this helper; the calling test continues.
    void seal(std::string_view text, secure_store::KeyStore& keys) {
        auto sealed = secure_store::protect(keys, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), false);
        ASSERT_TRUE(sealed);
        // The temporary home starts without a data folder, so it is made before the first write.
        fs::create_directories(record().parent_path());
        ASSERT_TRUE(replace_file_synced(record(), *sealed));
    }

    ManualClock clock_;
    velmora::test::TempDir home_;
    velmora::test::MemoryKeyStore keys_;
    std::shared_ptr<Events> events_ = std::make_shared<Events>();
    runtime::Runtime rt_;
    runtime::RuntimeThread thread_;
    boost::asio::thread_pool pool_{2};
    HostServices host_;
    HostRunServices services_;
    security::HostConfig config_;
    // Optional body for the support loop, run after the state has been copied. It executes on the
    // runtime thread while the test waits in run().
    std::function<boost::asio::awaitable<Status>(HostRun&)> loop_;
    std::mutex mutex_;
    // 99 is a result no test expects, for this and for remembered_, so a loop that never ran
    // cannot pass for one that saw 0, 5 or 1.
    std::uint64_t watermark_ = 99;
    std::size_t remembered_ = 99;
    std::optional<fs::path> path_;
    std::string key_;
    bool stopped_at_loop_ = false;
    std::string watcher_host_;
    std::optional<async::CancellationToken> watcher_stop_;
};

TEST_F(HostRunTest, EveryUnreadableRecordRaisesTheWatermarkAndSaysSoOnce) {
    // The fields after the version, without braces, so that each case can put its own version in
    // front and its own ending behind. For this host the tail itself is valid.
    const std::string good_tail = R"("hostId":"host-1","hostKey":"public-1","watermark":5,"used":[])";
    // Each text breaks one thing: no content, no fields, version 2, a repeated key, a missing
    // watermark, a negative one, one of 2^64 (one more than 64 bits hold), a used entry without
    // its expiry, text after the closing brace, and an array one element short.
    const std::vector<std::string> unreadable = {
        "",
        "   ",
        "{}",
        R"({"version":2,)" + good_tail + "}",
        R"({"version":1,"version":1,)" + good_tail + "}",
        R"({"version":1,"hostId":"host-1","hostKey":"public-1","used":[]})",
        R"({"version":1,"hostId":"host-1","hostKey":"public-1","watermark":-1,"used":[]})",
        R"({"version":1,"hostId":"host-1","hostKey":"public-1","watermark":18446744073709551616,"used":[]})",
        R"({"version":1,"hostId":"host-1","hostKey":"public-1","watermark":5,"used":[["a"]]})",
        R"({"version":1,)" + good_tail + "} x",
        R"([1,"host-1","public-1",5])",
    };
    for (const std::string& text : unreadable) {
        events_->clear();
        seal(text, keys_);
        ASSERT_TRUE(run());
        EXPECT_EQ(watermark_, now() + 210) << text;
        // Comparing with a list of exactly one line checks both that the person is told and that
        // it happens only once. The clear() at the top of each round keeps earlier events out of
        // the count.
        EXPECT_EQ(events_->named(), std::vector<std::string>{std::string(kRejected)}) << text;
    }
    // Not there, not sealed, or sealed under another account's key.
    velmora::test::MemoryKeyStore other;
    for (int i = 0; i < 3; ++i) {
        events_->clear();
        // The record of the previous round, or of the loop above, is still on disk. Round 0 runs
        // with nothing in its place.
        fs::remove(record());
        if (i == 1) {
            fs::create_directories(record().parent_path());
            // The temporary stream closes at the end of this statement, so the text is on disk
            // before run() reads it.
            std::ofstream(record()) << "plain text";
        }
        // The content is valid for this host, so the key is the only reason this record cannot be
        // read.
        if (i == 2) seal(R"({"version":1,)" + good_tail + "}", other);
        ASSERT_TRUE(run());
        EXPECT_EQ(watermark_, now() + 210) << i;
        EXPECT_EQ(events_->named(), std::vector<std::string>{std::string(kRejected)}) << i;
    }
}

// Covers the object form, with its keys in reverse order and one unknown key, and the array form,
// which is positional: version, host id, host key, watermark, used grants.
TEST_F(HostRunTest, ARecordOfThisHostIsTakenBackInEitherForm) {
    const std::uint64_t later = now() + 100;
    // With the watermark at 5, s1 expires 100 after now and stays, while s2 expired at 3 and is
    // dropped, so the guard holds one grant.
    const std::string used = "[[\"s1\"," + std::to_string(later) + "],[\"s2\",3]]";
    for (const std::string& text :
         {R"({"extra":true,"used":)" + used + R"(,"watermark":5,"hostKey":"public-1","hostId":"host-1","version":1})",
          R"([1,"host-1","public-1",5,)" + used + "]"}) {
        events_->clear();
        seal(text, keys_);
        ASSERT_TRUE(run());
        EXPECT_EQ(watermark_, 5u) << text;
        EXPECT_EQ(remembered_, 1u) << text;  // s2 expired at or before the watermark
        EXPECT_TRUE(events_->named().empty()) << text;
    }
    // A record of an earlier identity of this PC is ignored without a word.
    for (std::string_view text : {R"({"version":1,"hostId":"host-0","hostKey":"public-1","watermark":5,"used":[]})",
                                    R"({"version":1,"hostId":"host-1","hostKey":"public-0","watermark":5,"used":[]})"}) {
        events_->clear();
        seal(text, keys_);
        ASSERT_TRUE(run());
        EXPECT_EQ(watermark_, 0u) << text;
        EXPECT_TRUE(events_->named().empty()) << text;
    }
}

TEST_F(HostRunTest, OfMoreThanTenThousandLiveGrantsTheLatestAreKept) {
    grants::ReplayRecord r{1, "host-1", "public-1", 5, {}};
    // Expiries rise with the index, from now + 10 for s0 to now + 10,014 for s10004. All lie above
    // the watermark of 5, so none is dropped as expired and only the limit removes any.
    for (std::uint64_t i = 0; i < 10'005; ++i) r.used.push_back({"s" + std::to_string(i), now() + 10 + i});
    seal(json::to_text(r), keys_);
    std::vector<bool> kept;
    // The guard belongs to the run, so it is questioned inside the loop. With 10,005 grants and
    // room for 10,000, the five that expire first, s0 to s4, must go; s4 and s5 sit on either side
    // of that border.
    loop_ = [&](HostRun& run) -> boost::asio::awaitable<Status> {
        for (std::uint64_t i : {0ull, 4ull, 5ull, 10'004ull}) kept.push_back(run.guard.remembers("s" + std::to_string(i)));
        co_return Status{};
    };
    ASSERT_TRUE(run());
    EXPECT_EQ(remembered_, 10'000u);
    EXPECT_EQ(kept, (std::vector<bool>{false, false, true, true}));
}

TEST_F(HostRunTest, RunOnceSupportReadsNoRecord) {
    config_.pellwin = true;
    // In host mode this text would raise the watermark and send the rejected event. A watermark of
    // 0 and no event therefore show that the file was not looked at.
    seal("garbage", keys_);
    ASSERT_TRUE(run());
    // path_ also starts out empty, so this check alone would pass if the loop never ran; the
    // watermark and key checks below rule that out.
    EXPECT_FALSE(path_);
    EXPECT_EQ(watermark_, 0u);
    EXPECT_TRUE(events_->named().empty());
    EXPECT_EQ(key_, "0123456789abcdef0123456789abcdef");
}

TEST_F(HostRunTest, AKeyThatIsNotBase64EndsTheHostBeforeAnythingStarts) {
    config_.private_key = SecretBytes(std::string_view("not base64!"));
    bool looped = false;
    loop_ = [&](HostRun&) -> boost::asio::awaitable<Status> {
        looped = true;
        co_return Status{};
    };
    Status s = run();
    ASSERT_FALSE(s);
    EXPECT_FALSE(s.error().message().empty());
    EXPECT_FALSE(looped);
    EXPECT_TRUE(events_->named().empty());
    // The watcher notes its host id as soon as it runs, so an empty string shows that the key is
    // decoded before the side tasks start.
    EXPECT_TRUE(watcher_host_.empty());
}

TEST_F(HostRunTest, TheSideTasksGetTheirFieldsAndStopAtTheTeardown) {
    std::promise<std::vector<std::string>> uploaded;
    // The upload is a plain function, not a coroutine, and hands its arguments over through a
    // promise because run() returning does not show that it has finished.
    services_.side.crash_upload = [&](std::string server, std::string tenant, std::string id, SecretBytes credential) {
        uploaded.set_value({server, tenant, id, std::string(credential.view())});
    };
    std::optional<async::CancellationToken> inventory_stop;
    services_.side.inventory = [&](runtime::HostConfig config, async::CancellationToken stop) -> boost::asio::awaitable<void> {
        EXPECT_EQ(config.server, "https://support.example");
        EXPECT_EQ(config.tenant_id, "tenant");
        EXPECT_EQ(config.host_id, "host-1");
        EXPECT_EQ(config.credential.view(), "secret");
        inventory_stop = stop;
        co_await stop.wait();
    };
    loop_ = [&](HostRun&) -> boost::asio::awaitable<Status> {
        // Reading the optional here relies on the inventory task having run up to its wait before
        // the support loop starts. Its token must still be live at this point.
        EXPECT_FALSE(inventory_stop->is_cancelled());
        co_return fail("Your support code expired. Get a new code to continue.");
    };
    Status s = run();
    ASSERT_FALSE(s);
    // The loop's error has to come through the teardown with its text unchanged.
    EXPECT_EQ(s.error().message(), "Your support code expired. Get a new code to continue.");
    // The caller's token was never cancelled in this test, so it is the teardown that cancelled
    // the tokens of the inventory and the watcher.
    EXPECT_TRUE(inventory_stop->is_cancelled());
    ASSERT_TRUE(watcher_stop_);
    EXPECT_TRUE(watcher_stop_->is_cancelled());
    EXPECT_EQ(watcher_host_, "host-1");
    auto fields = uploaded.get_future();
    ASSERT_EQ(fields.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(fields.get(), (std::vector<std::string>{"https://support.example", "tenant", "host-1", "secret"}));
}

TEST_F(HostRunTest, AStopDuringStartUpStillRunsTheLoopAndTheTeardown) {
    async::CancellationToken stop;
    // Cancelled before run_host is even started, the earliest a stop can come. The side tasks and
    // the loop are still entered, and the loop sees run.stop already cancelled.
    stop.cancel();
    std::optional<async::CancellationToken> inventory_stop;
    services_.side.inventory = [&](runtime::HostConfig, async::CancellationToken s) -> boost::asio::awaitable<void> {
        inventory_stop = s;
        co_return;
    };
    ASSERT_TRUE(run(stop));
    EXPECT_TRUE(stopped_at_loop_);
    ASSERT_TRUE(inventory_stop);
    EXPECT_TRUE(inventory_stop->is_cancelled());
}

TEST_F(HostRunTest, TheTeardownWaitsForASlowSession) {
    std::atomic<bool> session_over{false};
    // The loop returns at once and leaves a session running. That session ends only after its stop
    // token is cancelled and a further 300 ms have passed, so a teardown that did not wait would
    // return with session_over still false.
    loop_ = [&](HostRun& run) -> boost::asio::awaitable<Status> {
        // The stop token is a child of the run's own, so cancelling the run reaches the session
        // too.
        CurrentSession current{"session-1", run.stop.child(), async::CancellationToken(),
                               std::make_shared<std::atomic<bool>>(false)};
        // Without captures: the session outlives this frame, and with it this lambda.
        auto session = [](CurrentSession s, std::atomic<bool>& over) -> boost::asio::awaitable<void> {
            co_await s.stop.wait();
            boost::asio::steady_timer slow(co_await boost::asio::this_coro::executor, 300ms);
            co_await slow.async_wait(boost::asio::use_awaitable);
            // Set before ended is cancelled, so that whoever waits on ended finds the flag already
            // true. The copies of a token share their state, which is why cancelling this copy is
            // seen through run.current.
            over = true;
            s.ended.cancel();
        };
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor, session(current, session_over),
                              boost::asio::detached);
        // The teardown learns of the session only through this field.
        run.current = current;
        co_return Status{};
    };
    ASSERT_TRUE(run());
    EXPECT_TRUE(session_over);
}

// Ending run-once support tells the server of a session whose end it did not hear: one that
// dropped (its technician may be resuming it) or one that ended while the server could not be
// reached; nothing when the server heard the end, when the Host ended by itself, or in host mode.
TEST_F(HostRunTest, EndingRunOnceSupportTellsTheServerOfASessionEndItMissed) {
    // told is the session id expected in the call, or empty when no call may come. until_from_now
    // is the expected deadline counted from now(). The last two cases repeat the first with a
    // single flag changed.
    struct Case {
        const char* name;
        bool pellwin, stopped;
        enum { dropped, running_unheard, running_heard, none } last;
        std::optional<std::string> told;
        std::uint64_t until_from_now;
    } cases[] = {
        {"a dropped session", true, true, Case::dropped, "dropped-1", 123},
        {"a running session whose end was not heard", true, true, Case::running_unheard, "running-1", kDroppedWithConsentSeconds},
        {"a running session whose end was heard", true, true, Case::running_heard, std::nullopt, 0},
        {"no session", true, true, Case::none, std::nullopt, 0},
        {"ended by itself", true, false, Case::dropped, std::nullopt, 0},
        {"host mode", false, true, Case::dropped, std::nullopt, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        config_.pellwin = c.pellwin;
        std::vector<std::pair<std::string, std::uint64_t>> told;
        // Starts as a word rather than empty, so that an emptied key can be told from a call that
        // never came.
        std::string private_key = "unset";
        // Set again for each case because it refers to locals of this round. The list is read
        // right after run() without further waiting, so the call must be over before run_host
        // returns.
        services_.tell_end = [&](security::HostConfig config, std::string id, std::uint64_t until) {
            private_key = std::string(config.private_key.view());
            told.emplace_back(std::move(id), until);
        };
        async::CancellationToken stop;
        loop_ = [&](HostRun& run) -> boost::asio::awaitable<Status> {
            if (c.last == Case::dropped) {
                run.last_consent = ConsentRecord{"dropped-1", "tech", "viewer", now(), 3};
                // A dropped session brings its own deadline, now + 123, and that value must reach
                // the server instead of the general kDroppedWithConsentSeconds.
                run.dropped = DroppedSession{"dropped-1", now() + 123, true, 3};
            } else if (c.last != Case::none) {
                CurrentSession current{"running-1", run.stop.child(), async::CancellationToken(),
                                       std::make_shared<std::atomic<bool>>(false)};
                *current.end_heard = c.last == Case::running_heard;
                // The session is already over, so the teardown has nothing to wait for, and
                // end_heard alone decides whether the server is told.
                current.ended.cancel();
                run.current = current;
            }
            // The stop comes while the loop runs and through the caller's token. Leaving it alone
            // is what makes the case where the Host ended by itself.
            if (c.stopped) stop.cancel();
            co_return Status{};
        };
        ASSERT_TRUE(run(stop));
        if (c.told) {
            ASSERT_EQ(told.size(), 1u);
            EXPECT_EQ(told[0].first, *c.told);
            EXPECT_EQ(told[0].second, now() + c.until_from_now);
            EXPECT_EQ(private_key, "") << "the copy it is given has no private key";
        } else {
            EXPECT_TRUE(told.empty());
        }
    }
}

// The end told until the server takes it: 2, 4, 8, then 15 seconds apart.
TEST(EndRetry, WaitsTwoFourEightThenFifteenSeconds) {
    const std::vector<std::uint32_t> expected = {2, 4, 8, 15, 15, 15};
    for (std::uint32_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(end_retry_wait(i), std::chrono::seconds(expected[i])) << i;
}

}  // namespace
}  // namespace velmora::desktop::pellwin
