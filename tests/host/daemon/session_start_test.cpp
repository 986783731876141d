// The start of a checked grant: consumed and saved first (so a refused start
// is never tried again), the target chosen for an enrolled Host and for one
// reached through a support code or its PC password, the sign-in screen bit
// narrowed, and consent carried over by a hand-over or a resume only within
// its time, to the same sign-in and no permission beyond the consented ones.

#include "host/daemon/session_start.hpp"

#include <gtest/gtest.h>

#include "support/async.hpp"
#include "tests/host/daemon/daemon_fixture.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;
using test::kNow;

// The tests drive start_granted_session and reap_session on a spy daemon, with the outside steps
// replaced by the fixture's own lambdas. A test sets the fixture's switches and the daemon's
// config, then starts a grant. It judges the start by what the fakes wrote to ran and posted, and
// by what is left on spy.d. The lambdas read the switches when they are called, so a table row can
// change them for the next start. Most tests use start(), which joins the session task; tests that
// need a live session run their own coroutine and must cancel and join it themselves.
const security::WindowsTarget kAlice{1, std::string(64, 'a')};
const security::WindowsTarget kBob{2, std::string(64, 'b')};
// The epoch is computed from the same id 3 that target_or_console looks for, so the two numbers
// must be changed together.
const security::WindowsTarget kSignIn3{3, security::sign_in_screen_epoch(3)};

class SessionStart : public ::testing::Test {
protected:
    SessionStart() {
        // Unattended is the starting mode because AskFirst alone is enough to drop the sign-in
        // screen bit, as the narrowing test shows.
        spy.d.policy = test::host_policy("Unattended");
        steps.interactive_target = [this]() -> Result<security::WindowsTarget> {
            if (!interactive) return fail("No interactive Windows session available");
            return *interactive;
        };
        // Anything but a living session 3 falls back to the interactive target. Id 2 would
        // therefore come back as kAlice, so a row that grants kBob and expects kBob also shows
        // that a signed-in target is not replaced by this step.
        steps.target_or_console = [this](std::uint32_t id) -> Result<security::WindowsTarget> {
            if (id == 3 && session3_alive) return kSignIn3;
            return steps.interactive_target();
        };
        // An empty gone compares unequal to every target, so nothing is refused until a row names
        // the target that has ended.
        steps.check_target = [this](const security::WindowsTarget& t) -> Status {
            if (t == gone) return fail("Selected Windows session ended");
            return {};
        };
        steps.sign_in_screen_allowed = [this] { return signin_allowed; };
        // Writes the same "id kind detail" text to the same list as the poster below, so one
        // comparison of posted covers refusals and session ends alike, for example "s-1
        // session.ended Session closed".
        steps.post_event = [this](Daemon&, std::string id, std::string kind,
                                  std::string detail) -> asio::awaitable<void> {
            posted.push_back(id + " " + kind + " " + detail);
            co_return;
        };
        steps.poster = [this](Daemon&, std::string id) -> SessionEventPost {
            // The id is captured by value because this function is called after the poster step
            // has returned. An asio awaitable starts only when it is awaited and then reads id
            // from the closure, so the function object has to live until the coroutine is done.
            return [this, id](std::string kind, std::string detail) -> asio::awaitable<ApiResult<void>> {
                posted.push_back(id + " " + kind + " " + detail);
                co_return ApiResult<void>{};
            };
        };
        // Ends at once without an error, which is why a plain started session is expected to post
        // "session.ended Session closed".
        steps.run = [this](GrantedSession s) -> asio::awaitable<Status> {
            ran.push_back(std::move(s));
            co_return Status{};
        };
    }
    // Each grant gets the next number as its id, so the rows of one test never reuse a consumed
    // id. The first grant of a test is "s-1", which one test relies on. The technician and viewer
    // key must stay equal to those in the resume test's record.
    security::Grant grant(std::optional<security::WindowsTarget> target, std::uint32_t permissions = 3) {
        security::Grant g;
        g.session_id = "s-" + std::to_string(++made);
        g.technician_id = "tech";
        g.viewer_key = "viewer";
        g.windows_target = std::move(target);
        g.permissions = permissions;
        g.expires_at = kNow + 100;
        return g;
    }
    // Starts and runs the session task to its end.
    Status start(security::Grant g, bool password = false) {
        // Drops the session of the previous row; otherwise a refused start would still seem to
        // have left one behind.
        spy.d.session.reset();
        return runtime.run([&]() -> asio::awaitable<Status> {
            Status r = co_await start_granted_session(spy.d, std::move(g), password, steps);
            // Joining makes ran and posted complete before the caller looks at them. A refused
            // start has no session to join. The status returned is that of the start, so a session
            // that itself ends in an error still gives success here.
            if (spy.d.session) co_await spy.d.session->task.join();
            co_return r;
        }());
    }

    // Declared first and so destroyed last, after the daemon that may still hold a session task.
    testing::Runtime runtime;
    test::SpyDaemon spy;
    SessionStartSteps steps;
    std::optional<security::WindowsTarget> interactive = kAlice;
    std::optional<security::WindowsTarget> gone;
    bool session3_alive = true;
    bool signin_allowed = true;
    std::vector<std::string> posted;
    std::vector<GrantedSession> ran;
    int made = 0;
};

TEST_F(SessionStart, TargetTable) {
    // An empty chosen means the row is refused, and refusal is then the expected detail of the
    // consent.denied event. The start itself returns success in both cases.
    struct Case {
        const char* what;
        bool pending;
        bool password;
        std::optional<security::WindowsTarget> granted;
        std::optional<security::WindowsTarget> code_target;
        bool session3_alive;
        std::optional<security::WindowsTarget> gone;
        std::optional<security::WindowsTarget> chosen;
        std::string refusal;
    };
    // A pending Host reached by password ignores the granted kBob and takes the interactive
    // kAlice. One reached by code needs the grant and the stored code target to agree: kBob with
    // kBob starts, kAlice with kBob is refused. On an enrolled Host a vanished sign-in screen
    // falls back to kAlice, while an ended signed-in target is refused and not replaced.
    const Case cases[] = {
        {"enrolled, no target", false, false, std::nullopt, std::nullopt, true, std::nullopt, kAlice, ""},
        {"enrolled, a sign-in screen that is there", false, false, kSignIn3, std::nullopt, true, std::nullopt,
         kSignIn3, ""},
        {"enrolled, a sign-in screen that is gone", false, false, kSignIn3, std::nullopt, false, std::nullopt, kAlice,
         ""},
        {"enrolled, a signed-in target", false, false, kBob, std::nullopt, true, std::nullopt, kBob, ""},
        {"enrolled, a signed-in target that ended", false, false, kBob, std::nullopt, true, kBob, std::nullopt,
         "Selected Windows session ended"},
        {"pending by password", true, true, kBob, std::nullopt, true, std::nullopt, kAlice, ""},
        {"pending by code", true, false, kBob, kBob, true, std::nullopt, kBob, ""},
        {"pending by code, another sign-in", true, false, kAlice, kBob, true, std::nullopt, std::nullopt,
         std::string(kCodeTargetMismatch)},
        {"pending by code, no code target", true, false, kAlice, std::nullopt, true, std::nullopt, std::nullopt,
         std::string(kNoCodeTarget)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        posted.clear();
        ran.clear();
        spy.d.config.pending = c.pending;
        // Set again for each row, enrolled ones too, because every start is expected to clear it,
        // even one that is refused.
        spy.d.config.code = "123456789";
        spy.d.config.code_target = c.code_target;
        session3_alive = c.session3_alive;
        gone = c.gone;
        // The spy counts across all rows, so the check is on the difference of one.
        const int saves = spy.saves;
        security::Grant g = grant(c.granted);
        const std::string id = g.session_id;
        ASSERT_TRUE(start(g, c.password));
        // Consumed and saved whatever followed.
        EXPECT_EQ(spy.saves, saves + 1);
        // The entry keeps the grant's own expiry. Only the last one is compared, since earlier
        // rows use the same config.
        EXPECT_EQ(spy.d.config.consumed.back(), (identity::Consumed{id, kNow + 100}));
        EXPECT_FALSE(spy.d.config.code);
        if (c.chosen) {
            ASSERT_EQ(ran.size(), 1u);
            EXPECT_EQ(ran[0].target, *c.chosen);
            EXPECT_EQ(ran[0].password_session, c.password);
            EXPECT_EQ(spy.d.session->facts.windows_session, c.chosen->id);
            // Comparing the whole list also proves that no second event was posted.
            EXPECT_EQ(posted, std::vector<std::string>{id + " session.ended Session closed"});
        } else {
            EXPECT_TRUE(ran.empty());
            EXPECT_FALSE(spy.d.session);
            EXPECT_EQ(posted, std::vector<std::string>{id + " consent.denied " + c.refusal});
        }
    }
}

TEST_F(SessionStart, TheSignInScreenBitIsNarrowedToWhatThisPcAllows) {
    // Only the first row meets all three conditions: a sign-in screen target, the Unattended mode
    // and permission from the step. Each later row breaks exactly one of them.
    struct Case {
        const char* what;
        std::optional<security::WindowsTarget> target;
        std::string mode;
        bool allowed;
        bool kept;
    } cases[] = {
        {"allowed", kSignIn3, "Unattended", true, true},
        {"AskFirst", kSignIn3, "AskFirst", true, false},
        {"a signed-in target", kBob, "Unattended", true, false},
        {"SignInScreenAccess 0", kSignIn3, "Unattended", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ran.clear();
        spy.d.policy->mode = c.mode;
        signin_allowed = c.allowed;
        // 0x83 is the sign-in screen bit 0x80 on top of the permissions 3. When the bit is not
        // allowed the session still starts, with 0x03 left.
        ASSERT_TRUE(start(grant(c.target, 0x83)));
        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0].grant.permissions, c.kept ? 0x83u : 0x03u);
        EXPECT_EQ(spy.d.session->grant.permissions, ran[0].grant.permissions);
    }
}

TEST_F(SessionStart, AHandOverCarriesConsentWithinItsTimeToTheSameSignInOnly) {
    struct Case {
        const char* what;
        std::uint64_t ended_ago;
        security::WindowsTarget consented_target;
        std::uint32_t consented_permissions;
        std::optional<std::string> by;
        // Three results are told apart: no value means consent was not carried over, an empty text
        // means it was carried over without a name, and otherwise it holds the name.
        std::optional<std::string> handed_over_by;
    };
    // The grant asks for permissions 3 and names no target, so the session lands on kAlice.
    // Consent given for kBob therefore does not apply, nor does consent for permission 1, because
    // 3 adds the bit 2. The time limit includes its last second: 120 passes and 121 does not.
    const Case cases[] = {
        {"at 120 s", 120, kAlice, 3, "Bea", "Bea"},
        {"at 121 s", 121, kAlice, 3, "Bea", std::nullopt},
        {"no name given", 0, kAlice, 3, std::nullopt, ""},
        {"another sign-in", 0, kBob, 3, "Bea", std::nullopt},
        {"a permission more", 0, kAlice, 1, "Bea", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ran.clear();
        spy.d.last_ended = LastEnded{"old", kNow - c.ended_ago, c.consented_target, c.consented_permissions};
        security::Grant g = grant(std::nullopt);
        g.handoff_of = "old";
        g.handed_over_by = c.by;
        ASSERT_TRUE(start(g));
        ASSERT_EQ(ran.size(), 1u);
        EXPECT_EQ(ran[0].handed_over_by, c.handed_over_by);
        EXPECT_FALSE(spy.d.last_ended);  // one start uses it, whether or not it applied
    }
}

TEST_F(SessionStart, AResumeAskingOneMoreBitIsAskedAgain) {
    // Permissions 7 add the bit 4 to the consented 3 and fail although only 10 seconds have
    // passed. With equal permissions the limit is 600 seconds, inclusive.
    struct Case {
        const char* what;
        std::uint32_t permissions;
        std::uint64_t ended_ago;
        bool resume;
    } cases[] = {
        {"the same permissions", 3, 600, true},
        {"one permission more", 7, 10, false},
        {"after 601 s", 3, 601, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ran.clear();
        spy.d.resume_record = ResumeRecord{"old", "tech", "viewer", kAlice, 3, kNow - c.ended_ago};
        security::Grant g = grant(std::nullopt, c.permissions);
        g.resume_of = "old";
        ASSERT_TRUE(start(g));
        ASSERT_EQ(ran.size(), 1u);
        // The session runs in every row; only the flag says whether the earlier consent still
        // counts.
        EXPECT_EQ(ran[0].resume, c.resume);
        EXPECT_FALSE(spy.d.resume_record);
    }
}

TEST_F(SessionStart, AFailedSaveOfTheConsumedGrantEndsTheLoopBeforeAnythingStarts) {
    spy.fail_save = true;
    // Unlike a refused target, which posts consent.denied and returns success, a failed save makes
    // the start itself fail and posts nothing.
    EXPECT_FALSE(start(grant(std::nullopt)));
    EXPECT_TRUE(ran.empty());
    EXPECT_TRUE(posted.empty());
}

TEST_F(SessionStart, TheLiveSessionSharesItsRecordsWithTheRun) {
    // The checks need the session while it is live, so start() cannot be used here: it would wait
    // for a run that ends only on cancellation.
    runtime.run([&]() -> asio::awaitable<int> {
        steps.run = [&](GrantedSession s) -> asio::awaitable<Status> {
            // The run reads spy.d.session, so the daemon must have stored the session before its
            // task gets this far.
            EXPECT_EQ(s.control, spy.d.session->control);
            EXPECT_EQ(s.desktop, spy.d.session->desktop);
            EXPECT_EQ(s.input_hold, spy.d.session->input_hold);
            EXPECT_FALSE(s.input_hold->value);
            // Holds the session open until the daemon's cancel below reaches this control.
            co_await s.control->cancel.wait();
            co_return Status{};
        };
        EXPECT_TRUE(co_await start_granted_session(spy.d, grant(std::nullopt), false, steps));
        EXPECT_EQ(spy.d.session->control->chat, spy.d.chat);
        spy.d.cancel.cancel();  // stopping the service stops the session
        co_await spy.d.session->task.join();
        co_return 0;
    }());
    // A cancellation without an error or a stop reason counts as interrupted, with the default
    // detail.
    EXPECT_EQ(posted.back(), "s-1 session.interrupted Session closed");
}

TEST_F(SessionStart, AnEndedSessionIsReapedWithWhatAResumeOrHandOverNeeds) {
    // Consent alone decides whether last_ended is kept; a resume record needs consent and a failed
    // end.
    struct Case {
        const char* what;
        bool consented;
        bool fails;
        bool last_ended;
        bool resume;
    } cases[] = {
        {"consented, ended normally", true, false, true, false},
        {"consented, dropped", true, true, true, true},
        {"never consented, dropped", false, true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        spy.d.last_ended.reset();
        spy.d.resume_record.reset();
        // The status is shared by the rows, so a problem left by one would spoil the next row's
        // check.
        set_problem(*spy.d.status, "");
        steps.run = [&](GrantedSession s) -> asio::awaitable<Status> {
            // Consent is set on the shared control, where it can still be read after the run is
            // over.
            s.control->consented = c.consented;
            if (c.fails) co_return fail("Relay connection lost");
            co_return Status{};
        };
        // Granting kBob, not the interactive kAlice, shows that the record keeps the target the
        // session really had.
        security::Grant g = grant(kBob, 3);
        const std::string id = g.session_id;
        ASSERT_TRUE(start(g));
        reap_session(spy.d);
        EXPECT_FALSE(spy.d.session);
        EXPECT_EQ(spy.d.last_ended.has_value(), c.last_ended);
        if (c.last_ended) {
            EXPECT_EQ(spy.d.last_ended->session_id, id);
            EXPECT_EQ(spy.d.last_ended->target, kBob);
        }
        EXPECT_EQ(spy.d.resume_record.has_value(), c.resume);
        EXPECT_EQ(spy.problem(), c.fails ? "Relay connection lost" : "");
    }
}

TEST_F(SessionStart, ARunningSessionIsNotReaped) {
    runtime.run([&]() -> asio::awaitable<int> {
        steps.run = [&](GrantedSession s) -> asio::awaitable<Status> {
            co_await s.control->cancel.wait();
            co_return Status{};
        };
        EXPECT_TRUE(co_await start_granted_session(spy.d, grant(std::nullopt), false, steps));
        // The first call finds the task still waiting and must leave the session alone; the same
        // call after the join removes it.
        reap_session(spy.d);
        EXPECT_TRUE(spy.d.session);
        spy.d.session->control->cancel.cancel();
        co_await spy.d.session->task.join();
        reap_session(spy.d);
        EXPECT_FALSE(spy.d.session);
        co_return 0;
    }());
}

}  // namespace
}  // namespace velmora::daemon
