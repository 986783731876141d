// A granted session's run: which consent events each case posts and in what
// order, the prompt raced against the session's end and the grant's expiry,
// the workers started only after consent, and the teardown (queues closed
// before the relays are awaited, the published desktop withdrawn before the
// workers stop, the wallpaper restored afterwards), also when the run fails
// after its workers started.

#include "host/daemon/granted_session.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/session/host/fake_desktop.hpp"
#include "host/daemon/prompts.hpp"
#include "support/async.hpp"
#include "support/freed_memory.hpp"
#include "tests/host/daemon/prompt_fixture.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;
// The second at which the test clock starts. The grant expires 100 s later, so a test reaches the
// expiry by moving the clock, not by waiting.
constexpr std::uint64_t kNow = 1'700'000'000;
using Steps = std::vector<std::string>;

// Suspends only the calling coroutine, on its own executor. The run under test shares that runtime
// and goes on meanwhile, which a blocking sleep would prevent.
asio::awaitable<void> pause_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Needs a prompt as it stands, since consent is required and was not given through a code. Tests
// that are not about the prompt switch consent_required off.
security::Grant support_grant() {
    security::Grant g;
    g.session_id = "s-1";
    g.technician_name = "Ann";
    g.reason = "printer";
    g.permissions = 67;
    g.consent_required = true;
    g.code_consent = false;
    g.expires_at = kNow + 100;
    return g;
}

class GrantedSessionTest : public ::testing::Test {
protected:
    GrantedSessionTest() {
        const auto ex = runtime.io().get_executor();
        hold = std::make_shared<InputHold>(ex, false);
        session.identity.server = "https://server.example";
        session.identity.tenant_id = "t-1";
        session.identity.host_id = "h-1";
        session.identity.issuer = "issuer-key";
        // Only the length matters here: the text decodes to 32 bytes, the size the engine is
        // expected to receive.
        session.identity.private_key = SecretBytes(std::string_view("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
        session.identity.public_key = "host-public";
        session.grant = support_grant();
        // The 2 comes back in the prompt's session, the wallpaper launch and the sign-in screen's
        // event.
        session.target = {2, "epoch-2"};
        session.control = control;
        session.desktop = slot;
        session.input_hold = hold;
        // Writes the step down before it may fail, so a refused post is listed too: the list tells
        // what was tried, not what the server took.
        session.post = [this](std::string kind, std::string detail) -> asio::awaitable<ApiResult<void>> {
            steps.push_back(kind + ": " + detail);
            if (kind == fail_post) co_return std::unexpected(ApiError(Error("Host API returned HTTP 503")));
            co_return ApiResult<void>{};
        };
        ground.prompts = broker;
        // Prompts block a thread until they are answered, so they get threads of their own and the
        // runtime's stays free for the session.
        ground.pool = async::blocking_pool(threads);
        ground.clock = &clock;
        // The closure is stored in the ground, which outlives the run. That matters for a
        // coroutine lambda, whose captures live in the closure and not in the coroutine.
        ground.open_workers = [this](worker::SessionStart start) -> asio::awaitable<Result<OpenedWorkers>> {
            steps.push_back("workers for " + start.session_id + " as " + start.technician + " with " +
                            std::to_string(start.permissions));
            if (workers_fail) co_return fail("The session's worker did not start");
            auto desktop = std::make_shared<session::host::test::FakeDesktop>(co_await asio::this_coro::executor);
            // Kept as a weak pointer, so the fixture itself never prolongs the desktop's life and
            // a test can see whether the run let go.
            fake = desktop;
            // The stop function looks at the slot, the watcher queue and the over flag at the
            // moment it is called. A teardown in another order would therefore change the text it
            // adds.
            co_return OpenedWorkers{desktop, "workers ready in 0.1 s", [this]() -> asio::awaitable<void> {
                                        over_at_stop = control->over.load();
                                        steps.push_back(std::string("stop, slot ") +
                                                        (*slot->lock() ? "full" : "empty") + ", watcher queue " +
                                                        (*control->watcher_queue.lock() ? "open" : "closed"));
                                        co_return;
                                    }};
        };
        // Notes whether the desktop was already published when the engine started, then plays an
        // engine that becomes active and ends at once with engine_result.
        ground.engine = [this](session::host::HostSessionArgs a) -> asio::awaitable<Status> {
            steps.push_back("engine with " + std::to_string(a.permissions) + (*slot->lock() ? ", published" : ""));
            engine_saw.key_size = a.host_key ? a.host_key->private_key.size() : 0;
            engine_saw.script_key = a.script_key.value_or("");
            // Compares pointers: the engine must get the very hold of the session, as a copy would
            // not pause with it.
            engine_saw.pause_shared = a.pause == hold;
            json::Value active;
            // The run answers this event with the session.started post and confirms the start. An
            // engine that never sends it leaves that post out, as in the last test.
            active["type"] = "active";
            (void)co_await a.events.send(std::move(active));
            // The limit makes a missing confirmation fail the expectation instead of hanging the
            // test.
            engine_saw.acknowledged = (co_await a.start_ack.wait(std::chrono::seconds(5))).has_value();
            co_return engine_result;
        };
        ground.wallpaper.require_local_system = [] { return Status{}; };
        ground.wallpaper.program = []() -> Result<std::filesystem::path> { return std::filesystem::path("/prog"); };
        // Records the launch and then fails it. Runs still end well, which shows that a wallpaper
        // that can't be restored is no failure of the session.
        ground.wallpaper.launch = [this](std::uint32_t id, const std::filesystem::path& program,
                                         std::string_view args) -> Result<os::LaunchedProcess> {
            steps.push_back("wallpaper " + std::to_string(id) + " " + program.string() + " " + std::string(args));
            return fail("nobody signed in");
        };
    }

    // The run, with `during` beside it once the run has started.
    Status run(std::function<asio::awaitable<void>()> during = {}) {
        // The closure is a temporary, yet it lasts until the whole expression ends, and the
        // runtime returns only when the coroutine is done. Its references therefore stay valid.
        return runtime.run([&]() -> asio::awaitable<Status> {
            auto ex = co_await asio::this_coro::executor;
            std::optional<Status> result;
            // Spawned detached so that `during` can act while the run is in progress. The result
            // is written through a reference, and the loop below does not leave before it is set.
            asio::co_spawn(
                ex, [&]() -> asio::awaitable<void> { result = co_await run_granted_session(session, ground); },
                asio::detached);
            if (during) co_await during();
            while (!result) co_await pause_for(std::chrono::milliseconds(2));
            // The detached wallpaper restore's turn.
            co_await pause_for(std::chrono::milliseconds(20));
            co_return *result;
        }());
    }
    // Waits until the prompt is on screen, then does `then`.
    asio::awaitable<void> when_asked(std::function<void()> then) {
        while (broker->asked().empty()) co_await pause_for(std::chrono::milliseconds(2));
        then();
    }

    // Declared first and so destroyed last, after the members that hold its executor or objects
    // made on it.
    testing::Runtime runtime;
    asio::thread_pool threads{2};
    // Moves only when a test advances it, so no run expires because the machine is slow.
    ManualClock clock{std::chrono::system_clock::time_point{std::chrono::seconds(kNow)}};
    std::shared_ptr<SessionControl> control = std::make_shared<SessionControl>();
    std::shared_ptr<DesktopSlot> slot = std::make_shared<DesktopSlot>();
    std::shared_ptr<InputHold> hold;
    // The workers' desktop of the last run, held by the run alone.
    std::weak_ptr<session::host::test::FakeDesktop> fake;
    std::shared_ptr<test::GatedBroker> broker = std::make_shared<test::GatedBroker>();
    GrantedSession session;
    SessionRunGround ground;
    Steps steps;
    // The kind of event whose post is answered with an error.
    std::string fail_post;
    bool workers_fail = false;
    // Whether the session was over for the Host when its workers were taken down.
    std::optional<bool> over_at_stop;
    Status engine_result;
    struct {
        std::size_t key_size = 0;
        std::string script_key;
        bool pause_shared = false;
        bool acknowledged = false;
    } engine_saw;
};

const std::string kWorkers = "workers for s-1 as Ann with 67";
const std::string kEngine = "engine with 67, published";
// The part in brackets is the text that open_workers returned, passed on in the event.
const std::string kStarted = "session.started: Peer verified; encrypted installed Host session active (workers ready in 0.1 s)";
// By the time the workers are stopped the desktop must be withdrawn and the watcher queue closed.
const std::string kStop = "stop, slot empty, watcher queue closed";
const std::string kWallpaper = "wallpaper 2 /prog --restore-wallpaper";
const std::string kApproved = "consent.accepted: Approved permissions: 67";

// Covers the cases that need no support prompt, and their precedence where several apply: a resume
// wins over a hand-over, and a hand-over over the PC's password. All then run the same five steps.
// Only the resumes show a box, a notice that waits for nobody.
TEST_F(GrantedSessionTest, ConsentCasesPostTheirEventsInOrderAndRunTheSession) {
    struct Case {
        std::string name;
        bool resume;
        // Without a value the event is still posted, with a gap where the id would be.
        std::optional<std::string> resume_of;
        // Being set is what makes it a hand-over, even if nobody is named. A tab in the name is
        // posted as a space, so "Bob\tSmith" becomes "Bob Smith".
        std::optional<std::string> handed_over_by;
        bool password;
        bool consent_required;
        bool code_consent;
        Steps consent_events;
        bool notice;
    };
    const std::vector<Case> cases = {
        {"resume over hand-over over password", true, "old-1", "Bob", true, true, false,
         {"consent.accepted: Resumed after the connection dropped; the consent given for session old-1 carries over"},
         true},
        {"resume without resumeOf", true, std::nullopt, std::nullopt, false, true, false,
         {"consent.accepted: Resumed after the connection dropped; the consent given for session  carries over"},
         true},
        {"hand-over by nobody named", false, std::nullopt, "", true, true, false,
         {"consent.accepted: Handed over by  to Ann; the consent given for that session carries over"}, false},
        {"hand-over", false, std::nullopt, "Bob\tSmith", false, true, false,
         {"consent.accepted: Handed over by Bob Smith to Ann; the consent given for that session carries over"},
         false},
        {"PC password", false, std::nullopt, std::nullopt, true, true, false,
         {"consent.accepted: The PC's own password was given (unattended access while not enrolled)", kApproved},
         false},
        {"code consent", false, std::nullopt, std::nullopt, false, true, true, {kApproved}, false},
        {"no consent required", false, std::nullopt, std::nullopt, false, false, false, {kApproved}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        steps.clear();
        broker = std::make_shared<test::GatedBroker>();
        ground.prompts = broker;
        // No case here answers a box, so the broker is given its answer in advance.
        broker->always = os::kIdAsync;
        // The last run left this state consented and ended, so each case needs a new one. The
        // fixture's pointer and the session's must be the same object, because the stop function
        // reads the fixture's.
        control = std::make_shared<SessionControl>();
        session.control = control;
        session.resume = c.resume;
        session.grant.resume_of = c.resume_of;
        session.handed_over_by = c.handed_over_by;
        session.password_session = c.password;
        session.grant.consent_required = c.consent_required;
        session.grant.code_consent = c.code_consent;
        const Status ended = run();
        EXPECT_TRUE(ended) << ended.error().chain();
        Steps expected = c.consent_events;
        for (const std::string& s : {kWorkers, kEngine, kStarted, kStop, kWallpaper}) expected.push_back(s);
        EXPECT_EQ(steps, expected);
        EXPECT_TRUE(control->consented);
        // The notice goes to the blocking pool, which nobody waits for.
        if (c.notice) broker->wait_asked(1);
        const auto asked = broker->asked();
        // Checked before the entries are read, since asked[0] must exist.
        ASSERT_EQ(asked.size(), c.notice ? 1u : 0u) << "no support request prompt in any of these cases";
        if (c.notice) {
            EXPECT_EQ(asked[0].title, "Velmora");
            EXPECT_EQ(asked[0].text, kReconnectedNotice);
            EXPECT_EQ(asked[0].timeout, 10u);
            // Starting the box's helper blocks: never on the runtime's thread, which runs the test's session.
            EXPECT_NE(asked[0].thread, std::this_thread::get_id());
        }
    }
}

// The full path with a prompt: the Yes is posted before any worker opens, and the started event
// follows the engine's start.
TEST_F(GrantedSessionTest, AYesRunsTheSessionOverTheWorkersAndTearsItDownInOrder) {
    const Status ended = run([&] { return when_asked([&] { broker->answer(os::kIdYes); }); });
    ASSERT_TRUE(ended) << ended.error().chain();
    EXPECT_EQ(steps, (Steps{kApproved, kWorkers, kEngine, kStarted, kStop, kWallpaper}));
    const auto asked = broker->asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].title, kSupportRequestTitle);
    EXPECT_EQ(asked[0].session, 2u);
    EXPECT_EQ(asked[0].text, support_request_message(session.grant));
    // The engine got the Host's key, the issuer, the session's input hold, and its start confirmed.
    EXPECT_EQ(engine_saw.key_size, 32u);
    EXPECT_EQ(engine_saw.script_key, "issuer-key");
    EXPECT_TRUE(engine_saw.pause_shared);
    EXPECT_TRUE(engine_saw.acknowledged);
    // The teardown clears what the run had published for the rest of the Host.
    EXPECT_EQ(*slot->lock(), nullptr);
    EXPECT_FALSE(*control->server_ids.lock());
    // An expired weak pointer proves that no owner is left, neither the run nor the slot.
    EXPECT_TRUE(fake.expired()) << "the run let go of the desktop";
}

// The engine's end is the session's end for the rest of the Host at once: flagged, and the main
// loop woken, before the teardown waits for its relays and takes the workers down.
TEST_F(GrantedSessionTest, TheEnginesEndIsToldBeforeTheTeardown) {
    control->wake = std::make_shared<async::Notify>();
    const Status ended = run([&] { return when_asked([&] { broker->answer(os::kIdYes); }); });
    ASSERT_TRUE(ended) << ended.error().chain();
    // Still without a value if the stop function never ran, so this also checks that the workers
    // were taken down.
    EXPECT_EQ(over_at_stop, std::optional<bool>(true));
    EXPECT_TRUE(control->wake->try_notified());
}

// A No and a timeout are ordinary ends with the same event. A prompt that could not be shown is an
// error and posts nothing, since nobody was asked.
TEST_F(GrantedSessionTest, ANoOrAFailedPromptStartsNothing) {
    struct Case {
        Result<int> answer;
        bool succeeds;
        Steps steps;
    };
    const std::vector<Case> cases = {
        {os::kIdNo, true, {"consent.denied: Local user declined or request timed out"}},
        {os::kIdTimeout, true, {"consent.denied: Local user declined or request timed out"}},
        {fail("The message box could not be shown"), false, {}},
    };
    for (const Case& c : cases) {
        steps.clear();
        broker = std::make_shared<test::GatedBroker>();
        ground.prompts = broker;
        const Status ended = run([&] { return when_asked([&] { broker->answer(c.answer); }); });
        EXPECT_EQ(static_cast<bool>(ended), c.succeeds);
        if (!c.succeeds) {
            EXPECT_EQ(ended.error().chain(), "The message box could not be shown");
        }
        EXPECT_EQ(steps, c.steps);
        EXPECT_FALSE(control->consented);
    }
}

// The run must not wait for the box: the cancel alone ends it, with the event of a declined
// request.
TEST_F(GrantedSessionTest, ACancelWhileThePromptIsOpenDeclinesAtOnceAndALaterYesChangesNothing) {
    const Status ended = run([&] { return when_asked([&] { control->cancel.cancel(); }); });
    EXPECT_TRUE(ended);
    EXPECT_EQ(steps, (Steps{"consent.denied: Local user declined or request timed out"}));
    // The box is still open on its pool thread. Answering it releases that thread, and the wait
    // and the pause then give a late effect the chance to show before the steps are counted.
    broker->answer(os::kIdYes);
    broker->wait_answered(1);
    runtime.run([]() -> asio::awaitable<int> {
        co_await pause_for(std::chrono::milliseconds(20));
        co_return 0;
    }());
    EXPECT_EQ(steps.size(), 1u);
    EXPECT_FALSE(control->consented);
}

TEST_F(GrantedSessionTest, AYesAfterTheGrantExpiredOrAGrantExpiringNowEndsWithoutAnEvent) {
    {
        SCOPED_TRACE("a Yes after expiresAt");
        const Status ended = run([&] {
            return when_asked([&] {
                // The clock moves before the answer, so the run finds the grant expired when it
                // takes up the Yes. 100 s reach expires_at exactly, and that already counts as
                // expired.
                clock.advance(std::chrono::seconds(100));
                broker->answer(os::kIdYes);
            });
        });
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().chain(), kCancelledOrExpired);
        EXPECT_TRUE(steps.empty());
    }
    {
        SCOPED_TRACE("expiresAt equal to now");
        // Without a prompt the expiry is checked all the same, and no consent event goes out.
        session.grant.consent_required = false;
        session.grant.expires_at = kNow + 100;  // the clock stands at kNow + 100 now
        const Status ended = run();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().chain(), kCancelledOrExpired);
        EXPECT_TRUE(steps.empty());
    }
}

TEST_F(GrantedSessionTest, TheSignInScreenIsAnnouncedBeforeAnyWorker) {
    session.grant.consent_required = false;
    // 0x80 is the bit that brings the extra event: 128 + 3 gives the 131 in the posts.
    session.grant.permissions = 0x80 | 3;
    const Status ended = run();
    ASSERT_TRUE(ended) << ended.error().chain();
    ASSERT_GE(steps.size(), 3u);
    EXPECT_EQ(steps[0], "consent.accepted: Approved permissions: 131");
    EXPECT_EQ(steps[1], "session.signin_screen.start: Windows session 2");
    EXPECT_EQ(steps[2], "workers for s-1 as Ann with 131");
}

// The Host's private key is decoded for the session alone, and its bytes are wiped before the
// memory that held them goes back, after a run that ended and one whose engine failed.
TEST_F(GrantedSessionTest, TheSessionsKeyLeavesNoCopyInFreedMemory) {
    // A recognisable text of exactly 32 characters, the key's size, so that its bytes can be
    // searched for in released memory.
    const std::string raw = "velmora host private key 32 byte";
    session.identity.private_key = SecretBytes(std::string_view(base64::encode(raw)));
    session.grant.consent_required = false;
    for (const bool engine_fails : {false, true}) {
        SCOPED_TRACE(engine_fails ? "the engine failed" : "the session ended");
        engine_result = engine_fails ? Status(fail("Relay connection lost")) : Status{};
        // Created for each pass right before the run, so it watches that run alone.
        testing::FreedMemoryWatch watch(raw);
        const Status ended = run();
        EXPECT_EQ(ended.has_value(), !engine_fails);
        EXPECT_EQ(engine_saw.key_size, 32u);
        // Guards against an empty pass: no leaks would mean nothing if the watch had seen no
        // memory released.
        EXPECT_GT(watch.freed(), 0u);
        EXPECT_EQ(watch.leaks(), 0u);
    }
}

// Consent counts only once the server has taken the event. The post is listed because it was
// tried, but no worker opens and the session is not marked as consented.
TEST_F(GrantedSessionTest, AFailedPostEndsTheRunWithItsError) {
    session.grant.consent_required = false;
    fail_post = "consent.accepted";
    const Status ended = run();
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().chain(), "Host API returned HTTP 503");
    EXPECT_EQ(steps, (Steps{kApproved}));
    EXPECT_FALSE(control->consented);
}

// Fails the run at three points, each further along, and checks that exactly the steps begun so
// far are undone.
TEST_F(GrantedSessionTest, FailuresAfterConsentLeaveNoWorkerAndNoPublishedDesktop) {
    session.grant.consent_required = false;
    {
        SCOPED_TRACE("the session's worker does not start");
        workers_fail = true;
        const Status ended = run();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().chain(), "The session's worker did not start");
        // No stop is listed, because the stop function comes with opened workers and there were
        // none.
        EXPECT_EQ(steps, (Steps{kApproved, kWorkers}));
        workers_fail = false;
    }
    {
        SCOPED_TRACE("the Host's key is not base64");
        steps.clear();
        session.identity.private_key = SecretBytes(std::string_view("not base64!"));
        const Status ended = run();
        ASSERT_FALSE(ended);
        // The key is decoded after the workers opened, so they have to be stopped although the
        // engine never started. No wallpaper is restored either.
        EXPECT_EQ(steps, (Steps{kApproved, kWorkers, "stop, slot empty, watcher queue closed"}));
        EXPECT_EQ(*slot->lock(), nullptr);
    }
    {
        SCOPED_TRACE("the engine fails");
        steps.clear();
        // Puts a key back that decodes, so that the engine is reached this time.
        session.identity.private_key = SecretBytes(std::string_view("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="));
        engine_result = fail("Desktop channel unavailable");
        const Status ended = run();
        ASSERT_FALSE(ended);
        EXPECT_EQ(ended.error().chain(), "Desktop channel unavailable");
        // The same steps as after a good end: the engine's error is returned only after the full
        // teardown.
        EXPECT_EQ(steps, (Steps{kApproved, kWorkers, kEngine, kStarted, kStop, kWallpaper}));
    }
}

// A flow of the daemon that still holds the desktop when the engine returns keeps its workers
// alive: they end when it lets go.
TEST_F(GrantedSessionTest, AnotherHolderOfTheDesktopKeepsItsWorkersUntilItLetsGo) {
    session.grant.consent_required = false;
    std::shared_ptr<session::HostDesktop> kept;
    ground.engine = [this, &kept](session::host::HostSessionArgs) -> asio::awaitable<Status> {
        // Copies the shared pointer out of the slot, as another flow of the daemon would, and
        // holds it beyond the run.
        kept = *slot->lock();
        co_return Status{};
    };
    const Status ended = run();
    ASSERT_TRUE(ended) << ended.error().chain();
    // No stop is listed while the desktop is held, yet the run itself ends and restores the
    // wallpaper. The engine's own lines are missing because this engine records nothing and never
    // becomes active.
    EXPECT_EQ(steps, (Steps{kApproved, kWorkers, kWallpaper}));
    EXPECT_EQ(*slot->lock(), nullptr);
    // The workers' desktop is still alive, and it is the one held here.
    EXPECT_EQ(kept, fake.lock());
}

}  // namespace
}  // namespace velmora::daemon
