// The job task against scripted server answers, sessions, installs and shutdowns: the exact
// sequence of reports and steps for each path through a job.

#include "host/power_jobs/run_job.hpp"

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <deque>
#include <mutex>
#include <stdexcept>

#include "engine/json/value.hpp"
#include "support/async.hpp"
#include "support/text.hpp"

namespace velmora::power_jobs {
namespace {

using Steps = std::vector<std::string>;

// This is the one reply that lets a job go on: recorded is true and stop is false. Both fields
// matter, as the row "restarting without stop" below leaves out stop and the job ends there.
json::Value go_on() { return json::object({{"recorded", true}, {"stop", false}}); }

// Stands in for what the job touches and writes down what it did. A test sets the fields, calls
// run() once and compares the whole step list, so a missing, extra or misplaced step fails it. The
// pause, pending-restart and session checks add no step, so their effect shows only in what
// follows. Steps are not cleared between runs, so use a new Harness for each job.
struct Harness {
    boost::asio::thread_pool threads{2};
    // Taken in note() for each append to steps. The services carry a two-thread pool, so a
    // callback need not run on the thread that drives the coroutine.
    std::mutex lock;
    Steps steps;
    std::deque<Result<json::Value>> answers;  // to reports, in order; go on once they run out
    std::deque<bool> paused;                  // per check; false once they run out
    // By default one update is installed, none failed and a restart is required, so an
    // update-restart job passes its install stage without further setup.
    Result<InstallOutcome> outcome = InstallOutcome{{"A"}, {}, "1 update(s) installed, 0 failed", true};
    bool install_throws = false;
    // An empty list means nobody is signed in, and the job then asks nobody. A test that expects
    // the "ask" step has to put a session or an error here.
    Result<std::vector<std::uint32_t>> sessions = std::vector<std::uint32_t>{};
    bool answer_yes = false;
    // A default Status is a success. Tests assign fail(...) to make the audit, or the shutdown
    // through acted, go wrong.
    Status audit;
    Status acted;
    bool reboot_pending = false;

    void note(std::string s) {
        std::lock_guard held(lock);
        steps.push_back(std::move(s));
    }

    // The callbacks capture this, so the Harness has to outlive the job that holds them.
    JobServices services() {
        JobServices s;
        s.pool = async::blocking_pool(threads);
        // The step shows how many updates were listed, not their names: "[1/2]" is one installed
        // and two failed. A missing detail prints as null. The step is noted before the reply is
        // chosen, so a report whose posting fails still appears in the list.
        s.report = [this](std::string state, std::optional<std::string> detail, Steps installed,
                          Steps failed) -> boost::asio::awaitable<Result<json::Value>> {
            note("report " + state + " " + detail.value_or("null") + " [" + std::to_string(installed.size()) + "/" +
                 std::to_string(failed.size()) + "]");
            if (answers.empty()) co_return go_on();
            Result<json::Value> a = answers.front();
            answers.pop_front();
            co_return a;
        };
        // Takes one value per check, so the position in the queue picks the check: {false, true}
        // lets the first pass and pauses the job at the second.
        s.paused = [this] {
            if (paused.empty()) return false;
            const bool p = paused.front();
            paused.pop_front();
            return p;
        };
        s.audit = [this](const std::string& title) {
            note("audit " + title);
            return audit;
        };
        // Noted before the throw, so the crash test can still see that the install was started.
        s.install = [this]() -> Result<InstallOutcome> {
            note("install");
            if (install_throws) throw std::runtime_error("crashed");
            return outcome;
        };
        s.reboot_pending = [this] { return reboot_pending; };
        s.signed_in_sessions = [this] { return sessions; };
        // Cuts the question at " in 10 minutes" to keep the expected lists short. A text without
        // that phrase is kept whole, since find() then gives npos. The full wording is checked in
        // the Texts test of the scheduled job.
        s.ask_people_at_pc = [this](const std::string& text, std::uint32_t timeout) {
            note("ask " + std::to_string(timeout) + " " + text.substr(0, text.find(" in 10 minutes")));
            return answer_yes;
        };
        s.tell_people_at_pc = [this](const std::string& text, std::uint32_t timeout) {
            note("tell " + std::to_string(timeout) + " " + text);
        };
        // Returns at once, so the postponed hour is checked by its recorded seconds and costs the
        // test no time.
        s.sleep = [this](std::chrono::seconds d) { note("sleep " + std::to_string(d.count())); };
        s.shut_down_as_scheduled = [this](const std::string& kind) {
            note("act " + kind);
            return acted;
        };
        s.remove_record = [this] { note("remove record"); };
        return s;
    }

    // The ID and requester set here are spelled out again in kAudit and kUpdateAudit; change them
    // together.
    Steps run(std::string kind, bool only_if_needed = false) {
        Offer job;
        job.id = "0123456789abcdef0123456789abcdef";
        job.kind = std::move(kind);
        job.only_if_needed = only_if_needed;
        job.requested_by = "Ana";
        // The job and services go in as parameters, which are moved into the coroutine frame and
        // live as long as it does. Captures would stay behind in the lambda object.
        testing::run_async([](Offer job, JobServices s) -> boost::asio::awaitable<int> {
            co_await run_job(std::move(job), std::move(s));
            co_return 0;
        }(std::move(job), services()));
        return steps;
    }
};

// The title that run("restart") has to produce. The audit comes first in each expected list,
// before any report.
const std::string kAudit = "audit Scheduled restart, requested by Ana; job 0123456789abcdef0123456789abcdef";
const std::string kUpdateAudit =
    "audit Scheduled install updates and restart, requested by Ana; job 0123456789abcdef0123456789abcdef";

// With no sessions there is no "ask" step, and with no scripted answers the "restarting" report
// gets go_on(), so the restart follows directly.
TEST(RunJob, NobodySignedInRestartsWithoutNoticeOrWait) {
    Harness h;
    EXPECT_EQ(h.run("restart"), (Steps{kAudit, "report restarting null [0/0]", "act restart", "remove record"}));
}

// Without an audit entry the job must not act: there is no "act" step. The cause is reported
// behind the prefix "Windows audit failed: ", and the record is still removed.
TEST(RunJob, AuditFailureEndsTheJob) {
    Harness h;
    h.audit = fail("Audit event too large");
    EXPECT_EQ(h.run("shutdown"),
              (Steps{"audit Scheduled shut down, requested by Ana; job 0123456789abcdef0123456789abcdef",
                     "report failed Windows audit failed: Audit event too large [0/0]", "remove record"}));
}

// People are asked only after the install has finished, and the "restarting" report then carries
// the install summary and its counts. The action receives the job's own kind, "update-restart",
// rather than plain "restart".
TEST(RunJob, UpdatesThenNoticeThenRestart) {
    Harness h;
    h.sessions = std::vector<std::uint32_t>{2, 3};
    EXPECT_EQ(h.run("update-restart"),
              (Steps{kUpdateAudit, "report installing Installing Windows updates [0/0]", "install",
                     "ask 600 Velmora: Ana scheduled this PC to restart",
                     "report restarting 1 update(s) installed, 0 failed [1/0]", "act update-restart",
                     "remove record"}));
}

// The hour is split into 3000 + 600 = 3600 seconds, so that the second notice falls ten minutes
// before the restart. answer_yes stays true throughout, yet only one "ask" appears: the second
// notice is a "tell", which takes no answer and so cannot postpone again.
TEST(RunJob, OnePostponementByAnHour) {
    Harness h;
    h.sessions = std::vector<std::uint32_t>{2};
    h.answer_yes = true;
    EXPECT_EQ(h.run("restart"),
              (Steps{kAudit, "ask 600 Velmora: Ana scheduled this PC to restart",
                     "report postponed Postponed for an hour by the person at the PC [0/0]", "sleep 3000",
                     "tell 600 Velmora: this PC will restart in 10 minutes, as postponed. Please save your work.",
                     "sleep 600", "report restarting null [0/0]", "act restart", "remove record"}));
}

// An error is not read as "nobody is here". The notice is given as if someone were signed in, and
// the job carries on.
TEST(RunJob, SessionListThatFailedIsWarnedAllTheSame) {
    Harness h;
    h.sessions = fail("Too many Windows sessions");
    EXPECT_EQ(h.run("restart"), (Steps{kAudit, "ask 600 Velmora: Ana scheduled this PC to restart",
                                       "report restarting null [0/0]", "act restart", "remove record"}));
}

// The scripted answer goes to the first report of each job. A stop, a failed post and a reply
// without the stop field all end it the same way: no further report, no install or restart, and
// the record removed.
TEST(RunJob, TheServerStopsTheJobBetweenStages) {
    struct Case {
        const char* name;
        std::string kind;
        bool yes;
        Result<json::Value> answer;
        Steps expected;
    };
    const Case cases[] = {
        {"stop on installing", "update-restart", false, json::object({{"recorded", true}, {"stop", true}}),
         {kUpdateAudit, "report installing Installing Windows updates [0/0]", "remove record"}},
        {"installing not posted", "update-restart", false, fail("Host API status 503"),
         {kUpdateAudit, "report installing Installing Windows updates [0/0]", "remove record"}},
        {"stop on postponed", "restart", true, json::object({{"recorded", true}, {"stop", true}}),
         {kAudit, "ask 600 Velmora: Ana scheduled this PC to restart",
          "report postponed Postponed for an hour by the person at the PC [0/0]", "remove record"}},
        {"restarting without stop", "restart", false, json::object({{"recorded", true}}),
         {kAudit, "ask 600 Velmora: Ana scheduled this PC to restart", "report restarting null [0/0]",
          "remove record"}},
    };
    for (const Case& c : cases) {
        Harness h;
        // One session is needed for the notice that the restart rows expect, and for the
        // postponement in the "stop on postponed" row.
        h.sessions = std::vector<std::uint32_t>{1};
        h.answer_yes = c.yes;
        h.answers.push_back(c.answer);
        EXPECT_EQ(h.run(c.kind), c.expected) << c.name;
    }
}

// The state reported depends on how far the job got. Before "restarting" has been reported a pause
// gives "skipped"; after it, the same pause gives "failed", with a text saying that Windows had
// not acted yet.
TEST(RunJob, PauseChecks) {
    struct Case {
        const char* name;
        std::string kind;
        std::deque<bool> paused;
        Steps expected;
    };
    const Case cases[] = {
        {"before the install", "update-restart", {true},
         {kUpdateAudit, "report installing Installing Windows updates [0/0]",
          "report skipped Remote access was paused on this PC [0/0]", "remove record"}},
        {"after the notice", "restart", {true},
         {kAudit, "ask 600 Velmora: Ana scheduled this PC to restart",
          "report skipped Remote access was paused on this PC [0/0]", "remove record"}},
        {"after restarting", "restart", {false, true},
         {kAudit, "ask 600 Velmora: Ana scheduled this PC to restart", "report restarting null [0/0]",
          "report failed Remote access was paused on this PC before Windows acted [0/0]", "remove record"}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.sessions = std::vector<std::uint32_t>{1};
        h.paused = c.paused;
        EXPECT_EQ(h.run(c.kind), c.expected) << c.name;
    }
}

// Nobody is signed in here, so what follows the install depends on its outcome, only_if_needed and
// the pending-restart check alone. Each tail holds just the steps after "install".
TEST(RunJob, InstallOutcomes) {
    const std::string start = "report installing Installing Windows updates [0/0]";
    struct Case {
        const char* name;
        Result<InstallOutcome> outcome;
        bool only_if_needed;
        bool pending;
        Steps tail;
    };
    // One installed update is enough to go on to the restart; with failures only, the job ends. No
    // row sets reboot_required, so under only_if_needed the pending flag decides. The two error
    // rows differ only in their text, yet the timed-out one leaves the record in place while the
    // other removes it.
    const Case cases[] = {
        {"all failed", InstallOutcome{{}, {"A (error 0x00000005)", "B (error 0x00000005)"}, "0 update(s) installed, 2 failed", false},
         false, false, {"report failed 0 update(s) installed, 2 failed [0/2]", "remove record"}},
        {"one of three failed", InstallOutcome{{"A"}, {"B (error 0x00000005)", "C (error 0x00000005)"}, "1 update(s) installed, 2 failed", false},
         false, false, {"report restarting 1 update(s) installed, 2 failed [1/2]", "act update-restart", "remove record"}},
        {"nothing needed a restart", InstallOutcome{{}, {}, "No updates to install", false}, true, false,
         {"report skipped No updates to install; Windows did not need a restart [0/0]", "remove record"}},
        {"a restart pending", InstallOutcome{{}, {}, "No updates to install", false}, true, true,
         {"report restarting No updates to install [0/0]", "act update-restart", "remove record"}},
        {"restart needed regardless", InstallOutcome{{}, {}, "No updates to install", false}, false, false,
         {"report restarting No updates to install [0/0]", "act update-restart", "remove record"}},
        {"an install error", fail("Windows Update could not download"), false, false,
         {"report failed Windows Update could not download [0/0]", "remove record"}},
        {"timed out keeps the record", fail("The install took longer than 3 hours"), false, false,
         {"report failed The install took longer than 3 hours [0/0]"}},
    };
    for (const Case& c : cases) {
        Harness h;
        h.outcome = c.outcome;
        h.reboot_pending = c.pending;
        Steps expected{kUpdateAudit, start, "install"};
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(h.run("update-restart", c.only_if_needed), expected) << c.name;
    }
}

// The text of the exception, "crashed", does not reach the report; a fixed sentence does. A
// refused restart comes after "restarting" was already reported, so a second report, "failed",
// corrects the state. Both paths still remove the record.
TEST(RunJob, AbnormalEndsAndRefusedShutdown) {
    Harness crashed;
    crashed.install_throws = true;
    EXPECT_EQ(crashed.run("update-restart"),
              (Steps{kUpdateAudit, "report installing Installing Windows updates [0/0]", "install",
                     "report failed The install stopped unexpectedly [0/0]", "remove record"}));
    Harness refused;
    refused.acted = fail("Windows refused the restart (error 5)");
    EXPECT_EQ(refused.run("restart"), (Steps{kAudit, "report restarting null [0/0]", "act restart",
                                             "report failed Windows refused the restart (error 5) [0/0]",
                                             "remove record"}));
}

}  // namespace
}  // namespace velmora::power_jobs
