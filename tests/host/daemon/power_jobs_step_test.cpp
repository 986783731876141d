// The scheduled-job step against the development server's power-job routes, with jobs signed by
// the server's issuer: refusals, the one job at a time, the skips, the record, and a job task
// that reports and asks a scripted backend to restart.

#include "host/daemon/power_jobs_step.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <systemd/sd-bus.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <type_traits>

#include "engine/audit/event_log.hpp"
#include "host/power/noticed_shutdown.hpp"
#include "host/state/maintenance_records.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "support/recording_log.hpp"
#include "support/signed_requests.hpp"
#include "tests/host/daemon/prompt_fixture.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/platform/support/logind_schedule.hpp"
#include "tests/platform/support/seeded_logind.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;

struct RecordedShutdown final : os::Shutdown {
    std::vector<os::ShutdownRequest> asked;
    Status initiate(const os::ShutdownRequest& r) override {
        asked.push_back(r);
        return {};
    }
};

// A job task always has a shutdown layer to ask: none cannot be given.
static_assert(!std::is_default_constructible_v<daemon::PowerJobSetup>);

const std::string kId1 = std::string(32, 'a');
const std::string kId2 = std::string(32, 'b');

class PowerJobsStepTest : public ServerWorkTest {
public:
    PowerJobsStepTest() {
        d.log = &log;
        d.pool = async::blocking_pool(threads);
    }

    std::string job(std::string id, std::string kind = "restart") {
        const json::Object offer{{"version", 1},          {"purpose", "olvenar-power-job"}, {"id", std::move(id)},
                                 {"tenantId", "tenant-1"}, {"clientId", "client-1"},        {"hostId", "host-1"},
                                 {"hostKey", "host-key"},  {"kind", std::move(kind)},       {"onlyIfNeeded", false},
                                 {"policyVersion", 7},     {"expiresAt", kNow + 60},        {"requestedBy", "Ana"}};
        return signed_by_server(json::Value(offer));
    }

    Status step(json::Array jobs, const daemon::PowerJobStarter& start) {
        const json::Value member(std::move(jobs));
        return runtime.run(daemon::handle_power_jobs(d, &member, start));
    }

    // "id/step state detail" of every power-job call the server took.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        for (const auto& r : reports_of("power-jobs")) {
            std::string line = r.id.substr(0, 1) + "/" + r.step;
            if (const json::Value* s = r.body.find("state")) line += " " + *s->as_string();
            if (const json::Value* detail = r.body.find("detail"))
                line += " " + (detail->is_null() ? std::string("null") : *detail->as_string());
            out.push_back(line);
        }
        return out;
    }

    std::optional<power_jobs::Running> running() {
        auto r = state::read_power_job(storage);
        EXPECT_TRUE(r);
        return r ? *r : std::nullopt;
    }

    testing::RecordingLog log;
    asio::thread_pool threads{2};
};

TEST_F(PowerJobsStepTest, RejectedJobsSendNothing) {
    std::string wrong = job(kId1);
    wrong[wrong.size() / 2] ^= 1;
    ASSERT_TRUE(step({wrong, 5, json::Object{}}, {}));
    EXPECT_TRUE(d.status->lock()->problem.starts_with("Scheduled job rejected: ")) << d.status->lock()->problem;
    EXPECT_TRUE(calls().empty());
}

TEST_F(PowerJobsStepTest, SkipsWithThisPcsReasonOnceConsumed) {
    d.policy = host_policy("AskFirst", 0x1FF);
    ASSERT_TRUE(step({job(kId1)}, {}));
    d.policy = host_policy();
    d.paused = true;
    ASSERT_TRUE(step({job(kId1), job(kId2)}, {}));
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "a/accept", "a/report skipped The client's policy does not allow restarting PCs without a session",
                           "b/accept", "b/report skipped Remote access is paused on this PC"}));
    ASSERT_EQ(d.config.consumed.size(), 2u);
    EXPECT_EQ(d.config.consumed[0], (identity::Consumed{"power-job:" + kId1, kNow + 21600}));
    EXPECT_FALSE(running());
}

TEST_F(PowerJobsStepTest, OneJobAtATime) {
    ASSERT_TRUE(state::write_power_job(storage, power_jobs::Running{kId2, kNow + 1}));
    std::vector<std::string> started;
    const daemon::PowerJobStarter start = [&](const asio::any_io_executor&, daemon::Daemon&, identity::Config,
                                              power_jobs::Offer job, std::string path) {
        started.push_back(job.id + " " + path);
    };
    ASSERT_TRUE(step({job(kId1)}, start));
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(d.config.consumed.empty());

    clock.set_unix_seconds(static_cast<std::int64_t>(kNow + 1));
    ASSERT_TRUE(step({job(kId1)}, start));
    EXPECT_EQ(calls(), (std::vector<std::string>{"a/accept"}));
    EXPECT_EQ(started, (std::vector<std::string>{kId1 + " /v1/remote/hosts/host-1/power-jobs/" + kId1}));
    EXPECT_EQ(running(), (power_jobs::Running{kId1, kNow + 1 + 18000}));
}

// The job record as the step finds it and writes it: one that cannot be read holds nothing back;
// an acknowledgement that does not accept consumes the job and does nothing more; a record that
// cannot be written reports the job failed with why.
TEST_F(PowerJobsStepTest, TheJobRecordUnreadableUnwritableAndAnAcknowledgementThatDoesNotAccept) {
    std::vector<std::string> started;
    const daemon::PowerJobStarter start = [&](const asio::any_io_executor&, daemon::Daemon&, identity::Config,
                                              power_jobs::Offer job, std::string) { started.push_back(job.id); };
    const std::filesystem::path record = storage.dir / "power-job.dpapi";

    velmora::test::write_text_file(record, "not a sealed record");
    std::filesystem::permissions(record, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    ASSERT_TRUE(step({job(kId1)}, start));
    EXPECT_EQ(started, std::vector<std::string>{kId1}) << "an unreadable record counts as none";
    EXPECT_EQ(running(), (power_jobs::Running{kId1, kNow + 18000}));
    std::filesystem::remove(record);

    devserver::ScriptedAnswer not_accepted;
    not_accepted.body = "{}";
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/power-jobs/" + kId2 + "/accept", {not_accepted}));
    ASSERT_TRUE(step({job(kId2)}, start));
    EXPECT_EQ(started.size(), 1u);
    EXPECT_EQ(d.config.consumed.back(), (identity::Consumed{"power-job:" + kId2, kNow + 21600}));
    EXPECT_FALSE(std::filesystem::exists(record));

    // A folder where the record goes: it reads as none, and the record cannot be put there.
    const std::string kId3(32, 'c');
    std::filesystem::create_directory(record);
    ASSERT_TRUE(step({job(kId3)}, start));
    EXPECT_EQ(started.size(), 1u);
    const auto seen = calls();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().starts_with("c/report failed The PC could not record the job: ")) << seen.back();
}

TEST_F(PowerJobsStepTest, NotAcknowledgedJobsWaitUnlessRefusedForGood) {
    for (const unsigned status : {429u, 500u, 403u}) {
        SCOPED_TRACE(status);
        devserver::ScriptedAnswer refused;
        refused.status = status;
        ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/power-jobs/" + kId1 + "/accept", {refused}));
        ASSERT_TRUE(step({job(kId1)}, {}));
        EXPECT_TRUE(d.status->lock()->problem.starts_with("Scheduled job not acknowledged: "));
        EXPECT_EQ(d.config.consumed.size(), status == 403u ? 1u : 0u);
    }
}

// The job task as the daemon starts it: the audit event, "restarting" with its retries' timer
// replaced, and the restart asked for at the grace with the final notice.
TEST_F(PowerJobsStepTest, ARecordedJobRestartsThePc) {
    RecordedShutdown shutdown;
    daemon::PowerJobSetup setup(shutdown);
    setup.wait = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
    ASSERT_TRUE(step({job(kId1)}, daemon::power_job_starter(setup)));
    // The task runs on beside the step until it has removed its record.
    run_until([this] { return !running(); });
    EXPECT_FALSE(running());
    EXPECT_EQ(calls(), (std::vector<std::string>{"a/accept", "a/report restarting null"}));
    ASSERT_EQ(shutdown.asked.size(), 1u);
    EXPECT_EQ(shutdown.asked[0],
              (os::ShutdownRequest{true, std::chrono::seconds(60), "Velmora: this PC will restart in 1 minute, as scheduled.", false}));
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "host=host-1 event=host.power_job Scheduled restart, requested by Ana; job " + kId1);
}

// The job task as the daemon starts it, through the one shutdown layer to the test's own logind:
// the person signed in is asked and postpones, is told again after the first wait, "restarting"
// is reported, and logind holds the reboot at the grace with the final notice as its message.
TEST_F(PowerJobsStepTest, AScheduledRestartIsHeldByLogindAfterItsNotices) {
    if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
    auto logind = testing::SeededLogind::start({{"2", 65534, "nobody"}});
    ASSERT_TRUE(logind) << logind.error().chain();
    os::LogindShutdown logind_shutdown((*logind)->bus_address());
    auto sessions = std::make_shared<ListedSessions>();
    sessions->records = {signed_in_session()};
    auto prompts = std::make_shared<GatedBroker>();
    prompts->always = os::kIdYes;
    power::NoticedShutdown shutdown(logind_shutdown, *sessions, *prompts);
    daemon::PowerJobSetup setup(shutdown);
    setup.sessions = sessions;
    setup.prompts = prompts;
    std::mutex slept_lock;
    std::vector<std::chrono::seconds> slept;
    setup.sleep = [&](std::chrono::seconds d) {
        std::lock_guard held(slept_lock);
        slept.push_back(d);
    };
    setup.wait = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(step({job(kId1)}, daemon::power_job_starter(setup)));
    run_until([this] { return !running(); });
    EXPECT_FALSE(running());
    EXPECT_EQ(calls(), (std::vector<std::string>{"a/accept", "a/report postponed Postponed for an hour by the person at the PC",
                                                 "a/report restarting null"}));
    {
        std::lock_guard held(slept_lock);
        EXPECT_EQ(slept, (std::vector<std::chrono::seconds>{std::chrono::seconds(3000), std::chrono::seconds(600)}));
    }

    const std::string final_notice = "Velmora: this PC will restart in 1 minute, as scheduled.";
    const auto [kind, at_us] = testing::scheduled_shutdown((*logind)->bus());
    const std::string wall = testing::wall_message((*logind)->bus());
    testing::cancel_scheduled_shutdown((*logind)->bus());
    EXPECT_EQ(kind, "reboot");
    const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(at_us));
    EXPECT_GE(at, before + std::chrono::seconds(60));
    EXPECT_LE(at, std::chrono::system_clock::now() + std::chrono::seconds(60));
    EXPECT_EQ(wall, final_notice);

    // The notices' boxes open on threads of their own, so nothing orders the two notices after
    // the question (whose answer the job waited for).
    prompts->wait_asked(3);
    std::vector<std::string> boxes;
    for (const GatedBroker::Asked& a : prompts->asked())
        boxes.push_back(std::to_string(a.session) + " " + a.title + " " + std::to_string(a.timeout) + " " + a.text);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0], "2 Velmora 600 Velmora: Ana scheduled this PC to restart in 10 minutes. Please save your work.\n\n"
                        "Postpone for 1 hour? (Once only.)");
    EXPECT_THAT(std::vector<std::string>(boxes.begin() + 1, boxes.end()),
                ::testing::UnorderedElementsAre(
                    "2 Velmora 600 Velmora: this PC will restart in 10 minutes, as postponed. Please save your work.",
                    "2 Velmora 60 " + final_notice));
}

}  // namespace
}  // namespace velmora::test
