// The recording start deadline and the recording-progress watchdog on
// virtual time, with the Viewer's recording reports going through the real
// request arms at set instants.

#include <boost/asio/detached.hpp>

#include <algorithm>

#include "engine/session/host/recording_watch.hpp"
#include "engine/session/host/requests.hpp"
#include "session_harness.hpp"

namespace velmora::session::host::test {
namespace {

using namespace std::chrono_literals;

// Used as an error message by run_branch() to mark a branch that had not finished by the horizon.
constexpr std::string_view kStillPending = "still pending";
const std::string kPausedNotice = R"({"message":"Control is paused: your organisation records every session, and )"
                                  R"(this Viewer has stopped saving the recording","type":"error"})";
const std::string kBackNotice = R"({"message":"Recording progress is back: you have control again","type":"error"})";

// Gives coroutines that were just started or woken 64 turns, so that their work is done before the
// clock moves on.
asio::awaitable<void> settle() {
    for (int i = 0; i < 64; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Moves the clock from one wait's deadline to the next, running the test's
// changes at their own instants on the way, and stops for good at the horizon.
class ScheduledTimer final : public PumpTimer {
public:
    // The start is kept so that tests can give and compare all times as offsets, whatever the
    // clock shows by then.
    ScheduledTimer(ManualClock& clock, Instant start) : clock_(clock), start_(start) {}

    asio::awaitable<void> wait_until(Instant deadline) override {
        waiting = true;
        // Noted before any waiting, so deadlines beyond the horizon are listed too.
        deadlines.push_back(deadline - start_);
        co_await settle();
        // Time does not run past the horizon, even if the branch asks for a later deadline.
        const Instant until = std::min(deadline, start_ + horizon);
        // Changes due exactly at the deadline still run before the wait returns: a report at 5 s
        // is in place when the 5 s check looks.
        while (!changes_.empty() && changes_.front().first <= until) {
            move_to(changes_.front().first);
            auto change = std::move(changes_.front().second);
            // Taken off the list before it is called, because a change that schedules another
            // through at() would alter the vector under it.
            changes_.erase(changes_.begin());
            change();
            // A change may only start a coroutine, as report() does; this lets the request finish
            // at its own instant.
            co_await settle();
        }
        // A deadline equal to the horizon still returns normally, so a horizon of 35 s includes
        // the check at 35 s. Only a later one parks the branch.
        if (deadline > start_ + horizon) {
            move_to(start_ + horizon);
            parked = true;
            asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
            co_await never.async_wait(transport::use_tuple);
            // The wait above ends only by cancellation. Without this throw the branch would go on
            // as if its deadline had come.
            co_await async::throw_if_cancelled();
        }
        move_to(deadline);
        waiting = false;
    }
    // Runs `change` at `offset` after the start; changes of one instant run in the order given.
    void at(std::chrono::nanoseconds offset, std::function<void()> change) {
        const Instant when = start_ + offset;
        // upper_bound finds the place behind entries with the same instant, which keeps these in
        // the order they were added.
        auto place = std::upper_bound(changes_.begin(), changes_.end(), when,
                                      [](Instant t, const auto& entry) { return t < entry.first; });
        changes_.insert(place, {when, std::move(change)});
    }

    // Tests set this after start(), which creates a new timer with the default again.
    std::chrono::nanoseconds horizon = 120s;
    std::vector<std::chrono::nanoseconds> deadlines;  // after the start
    bool waiting = false;
    bool parked = false;

private:
    void move_to(Instant t) {
        const Instant now = clock_.steady_now();
        // Moves forward only; for an instant already reached the clock stays where it is.
        if (t > now) clock_.advance(t - now);
    }
    ManualClock& clock_;
    Instant start_;
    std::vector<std::pair<Instant, std::function<void()>>> changes_;
};

// Takes the command and context by value, so they live in the coroutine's frame. The change that
// spawns it returns before the request has finished.
asio::awaitable<void> dispatch_owned(Command command, RequestContext context, HostSession& s,
                                     std::vector<Status>* outcomes) {
    FileAuditMemories memory;
    auto dispatching = dispatch_request(std::move(command), context, s, memory);
    Status done = co_await std::move(dispatching);
    // Writes through the caller's pointer, so the vector has to outlive each request; here it is a
    // member of the fixture.
    outcomes->push_back(std::move(done));
}

class RecordingWatch : public SessionHarness {
protected:
    // A session whose organisation records every session unless told otherwise.
    void start(bool required = true) {
        grant.recording_required = required;
        build(kAllPermissions);
        // Ties the primary Viewer's access to the recording flag, so a pause of the recording also
        // makes its access check refuse control.
        if (required) s->primary_context.access.recording_gate = s->recording_active;
        // Created anew for each case, with the current time as its start. Offsets begin at zero
        // again even though the clock has moved on, and report() needs the timer to exist, so
        // start() comes first.
        timer.emplace(clock, clock.steady_now());
    }
    // The primary Viewer's request, carried out at `offset`.
    void report(std::chrono::nanoseconds offset, Command command) {
        // The command is copied into the change, but the session's context is read only when the
        // change runs.
        timer->at(offset, [this, command] {
            asio::co_spawn(runtime.io(), dispatch_owned(command, s->primary_context, *s, &outcomes), asio::detached);
        });
    }
    // The second flag says whether this Viewer will report its progress; the watchdog leaves those
    // that do not alone.
    void start_recording(std::chrono::nanoseconds offset, bool progress = true) {
        report(offset, Command{Command::Recording{true, progress}});
    }
    void progress(std::chrono::nanoseconds offset, std::uint64_t bytes) {
        report(offset, Command{Command::RecordingProgress{bytes}});
    }

    // Runs a branch to the horizon: its error, or kStillPending when it has none by then.
    Status run_branch(asio::awaitable<Status> (*branch)(HostSession&, PumpTimer&)) {
        auto body = branch(*s, *timer);
        // Captures nothing, because the closure is already gone when run() starts the coroutine;
        // what it needs is passed as parameters.
        auto op = [](asio::awaitable<Status> b, ScheduledTimer& t) -> asio::awaitable<Status> {
            // Ends when the timer is parked, or after 512 turns in a row without a wait in
            // progress. The second way covers a branch that does not use the timer at all; a wait
            // in progress sets the count back to zero.
            auto idle = [](ScheduledTimer& t) -> asio::awaitable<Status> {
                // Parked at the horizon, or long done with its timer.
                for (int quiet = 0; !t.parked && quiet < 512; quiet = t.waiting ? 0 : quiet + 1)
                    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
                co_return fail(std::string(kStillPending));
            };
            auto waiting = idle(t);
            // Whichever finishes first decides: an ending branch gives its own Status, otherwise
            // the idle side gives the marker.
            auto first = co_await (std::move(b) || std::move(waiting));
            co_return std::visit([](Status& st) { return std::move(st); }, first);
        }(std::move(body), *timer);
        return run(std::move(op));
    }
    // Tells the marker apart from both a success and an error of the branch.
    static bool pending(const Status& st) { return !st && st.error().message() == kStillPending; }
    std::vector<std::string> stall_events() const {
        std::vector<std::string> out;
        for (const Audited& a : audited)
            if (a.name == "session.recording_stalled") out.push_back(a.detail);
        return out;
    }
    std::size_t count(const std::vector<std::string>& texts, const std::string& text) {
        return static_cast<std::size_t>(std::count(texts.begin(), texts.end(), text));
    }

    std::optional<ScheduledTimer> timer;
    std::vector<Status> outcomes;
};

// ---- the start deadline

TEST_F(RecordingWatch, TheStartDeadlineChecksOnceAtNinetySeconds) {
    // One course of events before the deadline, and whether the session must end at it.
    struct Case {
        std::string name;
        std::vector<std::pair<std::chrono::nanoseconds, bool>> reports;  // recording on/off at
        bool ends;
    };
    // Only the state at 90 s counts. A start at 89 s is in time and one at 91 s is too late; a
    // recording that ran from 10 s to 50 s does not count either, since it is off at the check.
    const std::vector<Case> cases{
        {"started at 89 s", {{89s, true}}, false},
        {"never started", {}, true},
        {"started at 91 s", {{91s, true}}, true},
        {"started and stopped", {{10s, true}, {50s, false}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        outcomes.clear();
        start();
        for (auto [at, on] : c.reports) report(at, Command{Command::Recording{on, true}});
        const Status ended = run_branch(recording_start_deadline);
        if (c.ends) {
            ASSERT_FALSE(ended);
            EXPECT_EQ(ended.error().message(),
                      "Your organisation records every session, and this Viewer did not start recording. Update the "
                      "Velmora Viewer and connect again.");
        } else {
            EXPECT_TRUE(pending(ended)) << (ended ? "ok" : ended.error().message());
        }
        // Exactly one wait, so the branch looks once and does not poll before or after.
        EXPECT_EQ(timer->deadlines, std::vector<std::chrono::nanoseconds>{90s});
    }
}

TEST_F(RecordingWatch, WithoutARecordingRequirementNeitherBranchEverWakes) {
    start(false);
    {
        // Long overdue, were it watched.
        auto r = s->recording.lock();
        // Together with the flag below this would be a stall if the recording were required. The
        // lock ends with the block, before the branches run.
        r->last_progress = clock.steady_now() - 60s;
        r->reports_progress = true;
    }
    EXPECT_TRUE(pending(run_branch(recording_start_deadline)));
    EXPECT_TRUE(pending(run_branch(watch_recording_progress)));
    // Neither branch waited on the timer, so both runs ended through the count of quiet turns.
    EXPECT_TRUE(timer->deadlines.empty());
    EXPECT_TRUE(audited.empty());
}

// ---- the watchdog

TEST_F(RecordingWatch, AStallIsDeclaredAtTheFirstCheckAfterMoreThanThirtySeconds) {
    struct Case {
        std::string name;
        std::chrono::nanoseconds started;
        std::chrono::nanoseconds horizon;
        bool stalled;
    };
    // A start at 5 s is exactly 30 s old at the 35 s check, which is not yet a stall. Started a
    // nanosecond earlier it is over the limit there, and at the 40 s check the first one is 35 s
    // old.
    const std::vector<Case> cases{
        // Checks come every 5 s: 5, 10, ... 35, 40.
        {"exactly 30 s at the check", 5s, 35s, false},
        {"a nanosecond more", 5s - 1ns, 35s, true},
        {"exactly 30 s, then the next check", 5s, 40s, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audited.clear();
        start();
        // The horizon is the instant of the last check that still runs.
        timer->horizon = c.horizon;
        start_recording(c.started);
        EXPECT_TRUE(pending(run_branch(watch_recording_progress)));
        EXPECT_EQ(s->recording.lock()->stalled, c.stalled);
        // The flag that gates control must be off exactly when a stall has been declared.
        EXPECT_EQ(s->recording_active->load(), !c.stalled);
        EXPECT_EQ(stall_events().size(), c.stalled ? 1u : 0u);
        EXPECT_EQ(count(viewer_texts(), kPausedNotice), c.stalled ? 1u : 0u);
    }
}

TEST_F(RecordingWatch, AStallPausesControlOnceAndAReportResumesItUntilTheNextStall) {
    start();
    timer->horizon = 100s;
    start_recording(0s);
    progress(4s, 700);
    progress(6s, 600);  // lower: no progress
    // Overdue after 34 s: paused at the 35 s check.
    bool refused_while_stalled = false;
    // Lies between the pause at 35 s and the report at 62 s, so the access check has to refuse
    // with the recording message.
    timer->at(50s, [&] {
        auto control = s->primary_context.access.check(kPermissionViewAndInput, clock);
        refused_while_stalled =
            !control && control.error().message() ==
                            "Your organisation records every session: control starts once the recording has";
    });
    progress(62s, 900);  // resumes; overdue again after 92 s, paused at 95 s
    EXPECT_TRUE(pending(run_branch(watch_recording_progress)));

    EXPECT_TRUE(refused_while_stalled);
    // Two entries, although several checks run during each stall. The times are the start,
    // 22:13:20, plus 35 s and 95 s, and the first still says 700 bytes because the lower report of
    // 600 did not replace it.
    EXPECT_EQ(stall_events(),
              (std::vector<std::string>{
                  "Control paused: the technician's Viewer has not reported recording progress for 30 seconds "
                  "(last 700 bytes written; PC time 2023-11-14T22:13:55Z)",
                  "Control paused: the technician's Viewer has not reported recording progress for 30 seconds "
                  "(last 900 bytes written; PC time 2023-11-14T22:14:55Z)"}));
    const std::vector<std::string> texts = viewer_texts();
    EXPECT_EQ(count(texts, kPausedNotice), 2u);
    // Only the report at 62 s ends a pause, so there is one notice of control coming back against
    // two of it being paused.
    EXPECT_EQ(count(texts, kBackNotice), 1u);
    EXPECT_TRUE(std::find(audited.begin(), audited.end(),
                          Audited{"session.recording_resumed",
                                  "The technician's Viewer reports its recording again (900 bytes written); control "
                                  "resumes (PC time 2023-11-14T22:14:22Z)"}) != audited.end());
    // The run ends within the second stall, declared at 95 s.
    EXPECT_FALSE(s->recording_active->load());
    // The requests themselves all succeed, including the report with the lower count.
    for (const Status& done : outcomes) EXPECT_TRUE(done);
}

TEST_F(RecordingWatch, NoStallWhileThePrimaryViewerDoesNotControl) {
    struct Case {
        std::string name;
        std::optional<std::chrono::nanoseconds> takes_control;
        std::size_t stalls;
    };
    // Silence alone does not count while somebody else controls. With control taken at 48 s, the
    // check at 50 s finds a report 50 s old and declares the stall at once.
    const std::vector<Case> cases{
        {"never controls", std::nullopt, 0},
        // At the first check after it takes control again.
        {"takes control at 48 s", 48s, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        audited.clear();
        start();
        timer->horizon = 50s;
        // Set after start(), which builds a new session.
        s->controlling->store(false);
        start_recording(0s);
        if (c.takes_control) timer->at(*c.takes_control, [this] { s->controlling->store(true); });
        EXPECT_TRUE(pending(run_branch(watch_recording_progress)));
        EXPECT_EQ(stall_events().size(), c.stalls);
        EXPECT_EQ(s->recording_active->load(), c.stalls == 0);
    }
}

TEST_F(RecordingWatch, ViewersThatDoNotReportProgressAreNeverWatched) {
    start();
    timer->horizon = 100s;
    // The recording starts without the promise of progress reports, so 100 s of silence must leave
    // control untouched.
    start_recording(0s, false);
    EXPECT_TRUE(pending(run_branch(watch_recording_progress)));
    EXPECT_TRUE(stall_events().empty());
    EXPECT_TRUE(s->recording_active->load());
}

TEST_F(RecordingWatch, AFailedStallAuditOrAFullQueueStillPausesControl) {
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full queue" : "audit down");
        audited.clear();
        start();
        // Due after 30 s, found at the 35 s check; the horizon leaves no room for another.
        timer->horizon = 36s;
        start_recording(0s);
        // One second after the start of the recording, so that the start itself is still handled
        // with the audit answering and room in the queue.
        timer->at(1s, [this, full] {
            audit_answer = full ? AuditAnswer::yes : AuditAnswer::no;
            if (full)
                while (s->viewer_queue.try_send(Packet{2, '{', '}'}) == async::Offer::queued) {
                }
        });
        EXPECT_TRUE(pending(run_branch(watch_recording_progress)));
        // The harness lists the event even when the audit answers no, so the attempt can be seen
        // in both cases.
        EXPECT_EQ(stall_events().size(), 1u);
        EXPECT_FALSE(s->recording_active->load());
        // With a full queue the notice finds no room, and yet control is paused; with the audit
        // down it still reaches the Viewer.
        EXPECT_EQ(count(viewer_texts(), kPausedNotice), full ? 0u : 1u);
        // The answer belongs to the fixture and not to the session, so it is put back before the
        // next case starts its recording.
        audit_answer = AuditAnswer::yes;
    }
}

}  // namespace
}  // namespace velmora::session::host::test
