// A colleague asking to watch the running session: the refusal reasons in
// their order, the limit of three under racing admissions, the count given
// back by a queue that cannot take the grant, the prompt raced against the
// session's end, and the input hold that every prompt lowers again.

#include "host/daemon/watcher_admission.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/core/watch.hpp"
#include "engine/session/host/fake_desktop.hpp"
#include "support/async.hpp"
#include "tests/host/daemon/prompt_fixture.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;
// The manual clock starts at this second and moves only when a test sets it.
constexpr std::uint64_t kNow = 1'700'000'000;
using Posted = std::vector<std::pair<std::string, std::string>>;

// Expires 100 s after kNow, which is what the row with a late answer in the outcome table counts
// on.
security::Grant watcher_grant(bool consent) {
    security::Grant g;
    g.session_id = "watcher-1";
    g.technician_name = "Bea";
    g.reason = "audit";
    g.permissions = 1;
    g.consent_required = consent;
    g.expires_at = kNow + 100;
    return g;
}

class WatcherAdmissionTest : public ::testing::Test {
protected:
    // The test keeps the receiving end of the queue and so plays the engine: nothing is taken out
    // unless a test does it, and dropping the receiver closes the queue.
    WatcherAdmissionTest() {
        hold = std::make_shared<InputHold>(runtime.io().get_executor(), false);
        desktop = std::make_shared<session::host::test::FakeDesktop>(runtime.io().get_executor());
        auto [tx, rx] = async::channel<security::Grant>(kWatcherQueue);
        *control->watcher_queue.lock() = std::move(tx);
        engine_side.emplace(std::move(rx));
    }

    // Reads the fixture's members at each call, so a broker, desktop or clock changed by a test
    // counts from the next admission on.
    WatcherAdmission admission(Result<security::Grant> verified) {
        WatcherAdmission a;
        a.verified = std::move(verified);
        a.post = [this](std::string kind, std::string detail) -> asio::awaitable<ApiResult<void>> {
            // Recorded before the failure is decided, so posted lists attempts, including one that
            // then fails.
            posted.emplace_back(kind, detail);
            if (kind == fail_post) co_return std::unexpected(ApiError(Error("Host API returned HTTP 503")));
            co_return ApiResult<void>{};
        };
        a.control = control;
        a.hold = hold;
        a.desktop = desktop;
        a.windows_session = 4;
        // The prompt runs on threads of its own, which leaves the runtime free to notice the
        // session's end while a box is open.
        a.pool = async::blocking_pool(threads);
        a.prompts = broker;
        a.clock = &clock;
        return a;
    }
    // Runs one admission to its end. The lambda is a temporary that lives until run returns; the
    // coroutine needs that, because it reaches its captures through it.
    void admit(Result<security::Grant> verified) {
        runtime.run([&]() -> asio::awaitable<int> {
            co_await admit_watcher(admission(std::move(verified)));
            co_return 0;
        }());
    }

    // Declared first and so destroyed last, since hold and desktop are built on its executor.
    testing::Runtime runtime;
    boost::asio::thread_pool threads{2};
    ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
    std::shared_ptr<SessionControl> control = std::make_shared<SessionControl>();
    std::shared_ptr<InputHold> hold;
    std::shared_ptr<session::host::test::FakeDesktop> desktop;
    std::shared_ptr<test::GatedBroker> broker = std::make_shared<test::GatedBroker>();
    std::optional<async::Receiver<security::Grant>> engine_side;
    Posted posted;
    std::string fail_post;
};

TEST_F(WatcherAdmissionTest, OutcomeTable) {
    const std::string refused = "Host refused the watcher: ";
    // The count before and after belong together: a refusal must leave the number it found, and an
    // admission adds one. With two watching, the next is the third and gets in; with three
    // watching, the next is refused and the count stays 3.
    struct Case {
        const char* what;
        Result<security::Grant> verified;
        std::uint64_t already = 0;
        bool no_desktop = false;
        std::optional<Result<int>> box;  // none: no prompt expected
        std::int64_t answer_late_by = 0;
        Posted events;
        std::uint64_t count_after;
    };
    const Case cases[] = {
        {"a failed verification", fail("Missing watcher grant"), 0, false, std::nullopt, 0,
         {{"consent.denied", refused + "Missing watcher grant"}}, 0},
        {"no consent, two already watching", watcher_grant(false), 2, false, std::nullopt, 0,
         {{"session.started", std::string(kColleagueWatching)}}, 3},
        {"no consent, three already watching", watcher_grant(false), 3, false, std::nullopt, 0,
         {{"consent.denied", refused + "3 colleagues are already watching this session"}}, 3},
        {"consent without a desktop", watcher_grant(true), 0, true, std::nullopt, 0,
         {{"consent.denied", refused + std::string(kNotLiveYet)}}, 0},
        {"consent given", watcher_grant(true), 0, false, os::kIdYes, 0,
         {{"consent.accepted", std::string(kColleagueAllowed)}, {"session.started", std::string(kColleagueWatching)}},
         1},
        {"consent declined", watcher_grant(true), 0, false, os::kIdNo, 0,
         {{"consent.denied", refused + std::string(kColleagueDeclined)}}, 0},
        {"the box failed", watcher_grant(true), 0, false, fail(Error::platform("no box", 5)), 0,
         {{"consent.denied", refused + std::string(kColleagueDeclined)}}, 0},
        {"a Yes at expiresAt", watcher_grant(true), 0, false, os::kIdYes, 100,
         {{"consent.denied", refused + std::string(kColleagueTooLate)}}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        control->watcher_count = c.already;
        posted.clear();
        broker = std::make_shared<test::GatedBroker>();
        // Rows that expect no prompt still get an answer, a No, so an unexpected box shows up as a
        // failed check instead of leaving the test waiting.
        broker->always = c.box ? *c.box : Result<int>(os::kIdNo);
        // In the last row the clock stands at kNow + 100, exactly the grant's expiry. The box is
        // still shown and its Yes refused, so the time is checked after the answer and the expiry
        // second itself is too late.
        clock.set_system(std::chrono::system_clock::time_point{std::chrono::seconds(kNow + c.answer_late_by)});
        // Only the row without a desktop drops it; a new one is made at the end of the loop for
        // the rows that follow.
        if (c.no_desktop) desktop.reset();
        const int releases_before = desktop ? desktop->release_calls : 0;
        admit(c.verified);
        EXPECT_EQ(posted, c.events);
        EXPECT_EQ(control->watcher_count.load(), c.count_after);
        EXPECT_EQ(broker->asked().size(), c.box ? 1u : 0u);
        if (c.box) {
            EXPECT_EQ(broker->asked()[0].session, 4u);
            // The worker's input is released once for each prompt. The desktop outlives a row, so
            // the check uses the difference and not the total.
            EXPECT_EQ(desktop->release_calls, releases_before + 1);
        }
        // Holds for every outcome, with or without a box: no path may leave the technician's input
        // held or a prompt counted as open.
        EXPECT_FALSE(hold->value);
        EXPECT_EQ(control->open_prompts.load(), 0u);
        if (!desktop) desktop = std::make_shared<session::host::test::FakeDesktop>(runtime.io().get_executor());
        // Admitted grants stay in the queue because no engine reads them. Emptying it keeps one
        // row's grant from taking up room in the next.
        while (engine_side->try_receive()) {
        }
    }
}

TEST_F(WatcherAdmissionTest, FiveRacingAdmissionsLeaveExactlyThreeAdmitted) {
    runtime.run([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        // A plain int, so the count relies on the executor running one of these coroutines at a
        // time.
        int done = 0;
        async::Notify all;
        for (int i = 0; i < 5; ++i)
            asio::co_spawn(
                ex,
                [&]() -> asio::awaitable<void> {
                    co_await admit_watcher(admission(watcher_grant(false)));
                    if (++done == 5) all.notify_one();
                },
                asio::detached);
        // The five coroutines refer to done and all in this frame, so it must not end before the
        // last of them has finished.
        co_await all.notified();
        co_return 0;
    }());
    EXPECT_EQ(control->watcher_count.load(), 3u);
    EXPECT_EQ(std::count(posted.begin(), posted.end(),
                         std::pair<std::string, std::string>{"session.started", std::string(kColleagueWatching)}),
              3);
    // Three of the five events are starts, so each of the two refused admissions posted exactly
    // one event too.
    EXPECT_EQ(posted.size(), 5u);
}

TEST_F(WatcherAdmissionTest, AQueueThatCannotTakeTheGrantGivesThePlaceBack) {
    const std::string refused = "Host refused the watcher: " + std::string(kWatcherQueueRefused);
    // Full: four grants already wait for the engine.
    for (int i = 0; i < 4; ++i) ASSERT_EQ((*control->watcher_queue.lock())->try_send(watcher_grant(false)), async::Offer::queued);
    // Starting from 1 and not 0 tells a place given back from a count that was simply cleared:
    // each refused admission must end at 1 again.
    control->watcher_count = 1;
    admit(watcher_grant(false));
    EXPECT_EQ(posted.back().second, refused);
    EXPECT_EQ(control->watcher_count.load(), 1u);
    // Closed: the engine has gone.
    engine_side.reset();
    admit(watcher_grant(false));
    EXPECT_EQ(posted.back().second, refused);
    // None: the session's queue was never opened or was taken out at teardown.
    control->watcher_queue.lock()->reset();
    admit(watcher_grant(false));
    EXPECT_EQ(posted.back().second, refused);
    EXPECT_EQ(control->watcher_count.load(), 1u);
}

// Consent alone is not enough: if the acceptance cannot be reported, the watcher is refused and
// the post's own error becomes the reason.
TEST_F(WatcherAdmissionTest, AFailedAcceptedPostRefusesWithItsError) {
    broker->always = os::kIdYes;
    fail_post = "consent.accepted";
    admit(watcher_grant(true));
    // The failed acceptance and the refusal after it; no start is posted.
    ASSERT_EQ(posted.size(), 2u);
    EXPECT_EQ(posted[1], (std::pair<std::string, std::string>{"consent.denied",
                                                              "Host refused the watcher: Host API returned HTTP 503"}));
    EXPECT_EQ(control->watcher_count.load(), 0u);
}

// The hold is raised before the worker is asked to release its input, so a failure at that point
// has to undo it. No box is shown in that case.
TEST_F(WatcherAdmissionTest, AFailedReleaseRefusesAndStillLowersTheHold) {
    desktop->release_result = fail("The worker is gone");
    admit(watcher_grant(true));
    EXPECT_EQ(posted, (Posted{{"consent.denied", "Host refused the watcher: The worker is gone"}}));
    EXPECT_TRUE(broker->asked().empty());
    EXPECT_FALSE(hold->value);
    EXPECT_EQ(control->open_prompts.load(), 0u);
}

// The admission must return as soon as the session is cancelled, without waiting for the person at
// the box.
TEST_F(WatcherAdmissionTest, TheSessionEndingWhileThePromptIsOpenDeclines) {
    runtime.run([&]() -> asio::awaitable<int> {
        auto ex = co_await asio::this_coro::executor;
        bool done = false;
        async::Notify finished;
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                co_await admit_watcher(admission(watcher_grant(true)));
                done = true;
                finished.notify_one();
            },
            asio::detached);
        // The box is open on the pool and the technician's input is held meanwhile.
        while (broker->asked().empty()) {
            // Waits on a timer rather than sleeping, because the admission needs this same
            // executor to get as far as the box.
            asio::steady_timer t(ex, std::chrono::milliseconds(1));
            co_await t.async_wait(asio::use_awaitable);
        }
        EXPECT_TRUE(hold->value);
        control->cancel.cancel();
        // The box has no answer yet at this point, so getting past this line proves that the
        // cancel alone ended the admission.
        co_await finished.notified();
        EXPECT_TRUE(done);
        co_return 0;
    }());
    EXPECT_EQ(posted, (Posted{{"consent.denied", "Host refused the watcher: " + std::string(kColleagueDeclined)}}));
    EXPECT_FALSE(hold->value);
    broker->answer(os::kIdYes);  // answered after the session ended: nothing follows
    broker->wait_answered(1);
    // Waits until the pool has finished the late answer, so the last check is not made too early.
    // The box has to be answered first, or its job would keep the pool busy.
    threads.join();
    EXPECT_EQ(posted.size(), 1u);
}

// The open prompts are counted, and the hold falls only when the count goes from 1 to 0. If the
// first prompt to end lowered it, the technician's input would return while the second box is
// still open.
TEST_F(WatcherAdmissionTest, TwoOpenPromptsKeepTheHoldUntilTheSecondEnds) {
    runtime.run([&]() -> asio::awaitable<int> {
        EXPECT_TRUE(co_await release_worker_input(*control, *hold, *desktop));
        EXPECT_TRUE(co_await release_worker_input(*control, *hold, *desktop));
        EXPECT_TRUE(hold->value);
        EXPECT_EQ(control->open_prompts.load(), 2u);
        co_await end_input_hold(*control, *hold);
        EXPECT_TRUE(hold->value);
        co_await end_input_hold(*control, *hold);
        EXPECT_FALSE(hold->value);
        // Going below zero would spoil the count for later prompts, whose last end would no longer
        // bring it to 0.
        co_await end_input_hold(*control, *hold);  // with none open the count stays 0
        EXPECT_EQ(control->open_prompts.load(), 0u);
        EXPECT_FALSE(hold->value);
        co_return 0;
    }());
    // The second prompt releases the worker's input again although the hold was already up.
    EXPECT_EQ(desktop->release_calls, 2);
}

TEST_F(WatcherAdmissionTest, AHoldThatCannotBeTakenInTimeChangesNothing) {
    runtime.run([&]() -> asio::awaitable<int> {
        // Both waits are cut to 20 ms so that the timeout comes quickly.
        const HoldLimits short_limits{std::chrono::milliseconds(20), std::chrono::milliseconds(20)};
        {
            // This guard keeps the mutex for the whole block, so the call below can only run into
            // its limit. It must fail before it counts a prompt or raises the hold, as nothing
            // would lower them again.
            auto taken = co_await hold->mutex.lock();  // the engine holds it meanwhile
            auto r = co_await release_worker_input(*control, *hold, *desktop, short_limits);
            EXPECT_EQ(r.error().message(), kHoldTimedOut);
            EXPECT_EQ(control->open_prompts.load(), 0u);  // nothing changed
            EXPECT_FALSE(hold->value);
        }
        co_return 0;
    }());
}

}  // namespace
}  // namespace velmora::daemon
