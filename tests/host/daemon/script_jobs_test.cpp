// The script-job step against the development server's job routes, with runs
// signed by the server's issuer; consumed jobs survive a restart of the service.
// Started jobs run through the System folder's powershell.exe stand-in as the
// service, in kill-on-close jobs.

#include "host/daemon/script_jobs.hpp"

#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include "engine/crypto/sha256.hpp"
#include "engine/paths/paths.hpp"
#include "host/identity/protection.hpp"
#include "support/recording_log.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/host/identity/fake_store.hpp"
#include "tests/host/manage/console_stand_ins.hpp"
#include "tests/platform/support/jobs.hpp"

namespace velmora::test {
namespace {

// Feeds hand-built job lists to the script-job step and checks what it leaves behind: the server's
// reports, the consumed keys in d.config, the problem text, the audit log and the count of running
// scripts. A test makes jobs with job(), runs one whole pass with step() and reads the server's
// side back with reports(). State in d carries over between passes of one test, so a second pass
// over an id sees what the first one kept. A started script can outlive its pass, so tests that
// run one wait for the count to fall to 0 before reading the answer.
const std::string kScript = "Get-Date\r\n";

class ScriptJobsTest : public ServerWorkTest {
protected:
    ScriptJobsTest() {
        d.pool = async::blocking_pool(threads);
        d.log = &log;
    }
    // Two envelopes are nested: the statement holds the SHA-256 of the text and is signed first,
    // then goes as a string into the run, which is signed in turn. The text itself travels beside
    // the envelope, unsigned, so the hash is what ties it to the run. The run is dated kNow and
    // expires at kNow + 120.
    json::Object job(std::string id, const std::string& text = kScript, std::uint32_t timeout = 300) {
        const json::Object statement{{"version", 1},      {"purpose", "olvenar-script"},
                                     {"tenantId", "tenant-1"}, {"id", "entry-1"},
                                     {"name", "Date"},    {"shell", "powerShell"},
                                     {"sha256", sha256_hex(text)}, {"revision", 3}};
        const json::Object run{{"version", 1},
                               {"purpose", "olvenar-script-job"},
                               {"id", std::move(id)},
                               {"tenantId", "tenant-1"},
                               {"clientId", "client-1"},
                               {"hostId", "host-1"},
                               {"hostKey", "host-key"},
                               {"shell", "powerShell"},
                               {"script", signed_by_server(json::Value(statement))},
                               {"timeout", timeout},
                               {"policyVersion", 7},
                               {"runAt", kNow},
                               {"expiresAt", kNow + 120},
                               {"requestedBy", "Ana Example"}};
        return json::Object{{"signed", signed_by_server(json::Value(run))}, {"text", text}};
    }
    Status step(json::Array jobs) {
        // The handler takes the array by pointer, so member has to live until the coroutine has
        // ended, which is when run returns its Status.
        const json::Value member(std::move(jobs));
        return runtime.run(daemon::handle_script_jobs(d, &member));
    }
    // Flattens a report to "id/step" with its reason or, where it has none, its whole body as JSON
    // text: a skipped job gives its reason under "/result", a start gives "{}" under "/start".
    std::vector<std::pair<std::string, std::string>> reports() {
        std::vector<std::pair<std::string, std::string>> out;
        const auto all = server->work_reports("tenant-1", "host-1");
        EXPECT_TRUE(all);
        // EXPECT does not leave the function, so without this return the loop would dereference a
        // failed result.
        if (!all) return out;
        for (const auto& r : *all) {
            const json::Value* reason = r.body.find("reason");
            out.emplace_back(r.id + "/" + r.step, reason != nullptr ? *reason->as_string() : json::to_text(r.body));
        }
        return out;
    }
    FakeStore store;
    testing::RecordingLog log;
    // Declared last and so destroyed first: the pool's destructor joins its threads while log and
    // store still exist.
    boost::asio::thread_pool threads{2};
};

const std::string kId1(32, 'a');
const std::string kId2(32, 'b');

// A reason means the job is skipped and the reason reported; nullopt means it may start.
TEST_F(ScriptJobsTest, SkipReasonsInTheirOrder) {
    const auto policy = [](std::string mode, std::uint32_t permissions, bool stopped = false) {
        security::Policy p = host_policy(std::move(mode), permissions);
        p.stopped = stopped;
        return p;
    };
    struct Case {
        const char* name;
        bool embedded;
        bool paused;
        security::Policy policy;
        std::optional<std::string_view> reason;
    };
    // 0x1FF and 0x43 both contain the bit 0x40 and 0x03 does not, so the two plain Unattended rows
    // differ in that bit alone. A stopped policy and the mode Off share one reason, and AskFirst
    // is turned away even with the bit set.
    const Case cases[] = {
        {"embedded, whatever the policy", true, false, policy("Unattended", 0x1FF), daemon::kIntegrationRunsScripts},
        {"paused", false, true, policy("Unattended", 0x1FF), daemon::kPausedOnThisPc},
        {"stopped", false, false, policy("Unattended", 0x1FF, true), daemon::kClientStopped},
        {"unattended with 0x43", false, false, policy("Unattended", 0x43), std::nullopt},
        {"unattended without 0x40", false, false, policy("Unattended", 0x03), daemon::kNoUnattendedScripts},
        {"off", false, false, policy("Off", 0x1FF), daemon::kClientStopped},
        {"ask first", false, false, policy("AskFirst", 0x1FF), daemon::kNoUnattendedScripts},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(daemon::script_skip_reason(c.embedded, c.paused, c.policy), c.reason);
    }
}

TEST_F(ScriptJobsTest, EveryJobIsReportedSkippedOnceAndStaysConsumedAcrossARestart) {
    d.embedded = true;
    // The two malformed entries neither fail the pass nor leave a report; the job listed before
    // them is still handled.
    ASSERT_TRUE(step({job(kId1), json::Object{{"signed", "x"}}, 5}));
    d.embedded = false;
    d.paused = true;
    // kId1 comes again while another reason applies. Its key is already consumed, so it keeps its
    // first reason and just kId2 is reported as paused.
    ASSERT_TRUE(step({job(kId1), job(kId2)}));
    EXPECT_EQ(reports(), (std::vector<std::pair<std::string, std::string>>{
                             {kId1 + "/result", std::string(daemon::kIntegrationRunsScripts)},
                             {kId2 + "/result", std::string(daemon::kPausedOnThisPc)}}));

    // The service starts again: the consumed keys come back with the identity.
    auto loaded = identity::load_identity(storage, store);
    // Loading can fail or find no identity, and both are ruled out before the dereference below.
    ASSERT_TRUE(loaded && *loaded);
    d.config = (*loaded)->config;
    ASSERT_EQ(d.config.consumed.size(), 2u);
    // 172800 seconds are two days, well past the run's own expiry at kNow + 120, so the key
    // outlasts the run it stands for.
    EXPECT_EQ(d.config.consumed[0], (identity::Consumed{"job:" + kId1, kNow + 172800}));
    // The PC is still paused, so a key lost in the restart would show here as one more report.
    ASSERT_TRUE(step({job(kId1), job(kId2)}));
    EXPECT_EQ(reports().size(), 2u);
}

// A skipped job's key is kept once the server has taken the report, whatever status refused it
// before. Even 403 leaves the job open here, unlike a refused start, where 403 consumes it.
TEST_F(ScriptJobsTest, AFailedReportLeavesTheJobForALaterPass) {
    d.paused = true;
    for (const unsigned status : {403u, 429u, 500u}) {
        SCOPED_TRACE(status);
        devserver::ScriptedAnswer refused;
        refused.status = status;
        // One scripted refusal is used up by this round's post, so the pass after the loop reaches
        // the ordinary route and succeeds.
        ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/jobs/" + kId1 + "/result", {refused}));
        ASSERT_TRUE(step({job(kId1)}));
        EXPECT_TRUE(d.config.consumed.empty());
    }
    ASSERT_TRUE(step({job(kId1)}));
    EXPECT_EQ(d.config.consumed.size(), 1u);
}

TEST_F(ScriptJobsTest, RefusedRunsSetTheStatusAndSendNothing) {
    json::Object wrong_text = job(kId1);
    // Both signatures still hold; the run fails because the statement's hash is that of kScript
    // and not of this text.
    wrong_text["text"] = "Remove-Item C:\\ -Recurse\r\n";
    ASSERT_TRUE(step({wrong_text}));
    EXPECT_TRUE(problem().starts_with("Script run rejected: ")) << problem();
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(d.config.consumed.empty());
}

TEST_F(ScriptJobsTest, AFailedSaveEndsTheLoop) {
    fail_save = true;
    // The step posts the start, saves the key, and goes on to the audit line and the script only
    // if the save worked. kId2 is not reached, hence one report instead of two.
    EXPECT_FALSE(step({job(kId1), job(kId2)}));
    // The start was reported; the job whose key could not be kept does not run.
    EXPECT_EQ(reports().size(), 1u);
    // The slot must be given back on this path too, since two slots held for good would stop later
    // jobs from being read.
    EXPECT_EQ(d.running_scripts->load(), 0u);
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ScriptJobsTest, AStartedJobRunsAsTheServiceAndPostsItsAnswer) {
    VELMORA_REQUIRE_JOBS();
    test::write_console_stand_ins(paths::system_folder());
    ASSERT_TRUE(step({job(kId1, "echo \"as $(id -u)\"; exit 3")}));
    // Checked before the wait: the key is kept during the pass, not when the script ends.
    EXPECT_EQ(d.config.consumed.size(), 1u);
    run_until([&] { return d.running_scripts->load() == 0; });
    EXPECT_EQ(d.running_scripts->load(), 0u);
    EXPECT_EQ(reports(), (std::vector<std::pair<std::string, std::string>>{
                             {kId1 + "/start", "{}"},
                             {kId1 + "/result",
                              R"({"exitCode":3,"output":"as 0\n","state":"done","timedOut":false,"truncated":false})"}}));
    ASSERT_EQ(log.lines.size(), 1u);
    // The audit line carries the first 16 hex digits of the text's hash, not the text.
    EXPECT_EQ(log.lines[0], "host=host-1 job=" + kId1 +
                                " event=manage.script Library script \"Date\" (revision 3, SHA-256 " +
                                sha256_hex("echo \"as $(id -u)\"; exit 3").substr(0, 16) +
                                ") as SYSTEM, timeout 300 s; script run " + kId1 + " by \"Ana Example\"");
    // Listed again, it is passed over.
    ASSERT_TRUE(step({job(kId1, "echo \"as $(id -u)\"; exit 3")}));
    // A second run would have added a start and a result, making four.
    EXPECT_EQ(reports().size(), 2u);
}

// A script that outlives its timeout (10 s, the shortest a run may have) is done and timed out,
// and the server takes that answer with what it printed before it was stopped.
TEST_F(ScriptJobsTest, ATimedOutJobPostsItsRunWithTheOutputItPrinted) {
    VELMORA_REQUIRE_JOBS();
    test::write_console_stand_ins(paths::system_folder());
    ASSERT_TRUE(step({job(kId1, "echo started; sleep 600", 10)}));
    // The script sleeps 600 seconds, so within this 90-second wait it can end only by its
    // 10-second timeout.
    run_until([&] { return d.running_scripts->load() == 0; }, std::chrono::seconds(90));
    EXPECT_EQ(d.running_scripts->load(), 0u);
    const auto all = server->work_reports("tenant-1", "host-1");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ(all->back().step, "result");
    EXPECT_EQ(json::to_text(all->back().body),
              R"({"exitCode":1,"output":"started\n","state":"done","timedOut":true,"truncated":false})");
}

TEST_F(ScriptJobsTest, AStartTheServerRefusesIsConsumedOnlyWhenItWillRefuseAgain) {
    struct Case {
        unsigned status;
        bool consumed;
    };
    for (const Case c : {Case{403, true}, Case{429, false}, Case{503, false}}) {
        SCOPED_TRACE(c.status);
        // The 403 row leaves kId1 consumed, and without this the next row would pass the job over
        // and never post its start.
        d.config.consumed.clear();
        devserver::ScriptedAnswer refused;
        refused.status = c.status;
        ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/jobs/" + kId1 + "/start", {refused}));
        ASSERT_TRUE(step({job(kId1)}));
        // After 403 the key is kept, so the job is not tried again; after 429 or 503 it stays open
        // for a later pass.
        EXPECT_EQ(!d.config.consumed.empty(), c.consumed);
        EXPECT_EQ(problem(), "Script run not started: Host API returned HTTP " + std::to_string(c.status));
        EXPECT_EQ(d.running_scripts->load(), 0u);
    }
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(log.lines.empty());
}

TEST_F(ScriptJobsTest, WithTwoRunningTheRestOfTheListWaitsUnread) {
    // Two is the limit. The bad job comes first on purpose: had the list been read, it would have
    // set a rejection as the problem.
    d.running_scripts->store(2);
    json::Object wrong_text = job(kId1);
    wrong_text["text"] = "Remove-Item C:\\ -Recurse\r\n";
    ASSERT_TRUE(step({wrong_text, job(kId2)}));
    EXPECT_EQ(problem(), "");
    EXPECT_TRUE(reports().empty());
    EXPECT_TRUE(d.config.consumed.empty());
}

TEST_F(ScriptJobsTest, AnAnswerTheServerKeepsRefusingIsTriedFourTimesThenDropped) {
    devserver::ScriptedAnswer unavailable;
    unavailable.status = 503;
    // Four refusals are scripted and no fifth, so a further try would reach the ordinary route and
    // leave a report.
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/jobs/" + kId1 + "/result",
                                       {unavailable, unavailable, unavailable, unavailable}));
    log.refuse = true;  // the answer is "failed" at once, with nothing run
    auto run = jobs::verify_script_run(*job(kId1)["signed"].as_string(), kScript, daemon::identity_fields(d.config),
                                       *d.policy, kNow);
    ASSERT_TRUE(run) << run.error().chain();
    std::vector<std::chrono::steady_clock::duration> waits;
    // Stands for the slot held while a script runs; the task must bring it back to 0 even when its
    // answer is dropped.
    d.running_scripts->store(1);
    daemon::ScriptTask task{d.config, d.client, std::move(*run), kScript, "/v1/remote/hosts/host-1/jobs/" + kId1,
                            d.running_scripts, d.pool, &log,
                            [&waits](std::chrono::steady_clock::duration asked) {
                                waits.push_back(asked);
                                return std::chrono::steady_clock::duration(std::chrono::milliseconds(1));
                            }};
    // The task is a by-value parameter, so the coroutine's own frame owns it until the end.
    runtime.run([](daemon::ScriptTask t) -> boost::asio::awaitable<int> {
        co_await daemon::run_script_task(std::move(t));
        co_return 0;
    }(std::move(task)));
    using std::chrono::seconds;
    EXPECT_EQ(waits, (std::vector<std::chrono::steady_clock::duration>{seconds(5), seconds(10), seconds(20), seconds(40)}));
    EXPECT_EQ(d.running_scripts->load(), 0u);
    EXPECT_TRUE(reports().empty());
}

}  // namespace
}  // namespace velmora::test
