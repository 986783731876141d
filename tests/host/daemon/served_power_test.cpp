// A power request and a scheduled power job made on the console's power routes are what the Host
// reads in its heartbeat answer, signed by the server's issuer: the daemon's steps verify them and
// carry them out through the test's own logind, which holds the shutdown with its kind, its time
// and its message, and the server's state of each, which the console follows, reaches its end.
// What is tampered with or signed by another key is not carried out.

#include <gtest/gtest.h>

#include <boost/asio/thread_pool.hpp>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>

#include "engine/core/base64.hpp"
#include "engine/session/clock.hpp"
#include "host/daemon/power_jobs_step.hpp"
#include "host/daemon/power_requests_step.hpp"
#include "host/power/noticed_shutdown.hpp"
#include "host/power_jobs/scheduled_job.hpp"
#include "host/state/maintenance_records.hpp"
#include "support/async.hpp"
#include "support/recording_log.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/platform/support/logind_schedule.hpp"
#include "tests/platform/support/seeded_logind.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// The boxes shown, as "session text".
struct Boxes final : os::PromptBroker {
    std::mutex lock;
    std::vector<std::string> shown;
    Result<int> send_message(std::uint32_t session, std::string_view, std::string_view text, std::uint32_t,
                             std::uint32_t, bool) override {
        std::lock_guard held(lock);
        shown.push_back(std::to_string(session) + " " + std::string(text));
        return os::kIdAsync;
    }
    std::vector<std::string> taken() {
        std::lock_guard held(lock);
        return std::exchange(shown, {});
    }
};

const std::string kTechnician = "Development Technician";

class ServedPower : public ServerWorkTest {
protected:
    ServedPower() {
        set_clock_to_now();
        d.policy->expires_at = session::unix_now(clock) + 3600;
        d.log = &log;
        d.pool = async::blocking_pool(threads);
        server->accounts().set_host_key("tenant-1", "host-1", "host-key");
        server->accounts().add_viewer("technician", SecretBytes(std::string_view("technician-token")));
    }

    void SetUp() override {
        ServerWorkTest::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "logind of the test's own needs root";
        // Two accounts signed in: a restart nobody at the PC can refuse is asked again with force.
        auto started = testing::SeededLogind::start({{"2", 65534, "nobody"}, {"7", 0, "root"}});
        ASSERT_TRUE(started) << started.error().chain();
        logind = std::move(*started);
        logind_shutdown = std::make_unique<os::LogindShutdown>(logind->bus_address());
        shutdown = std::make_unique<power::NoticedShutdown>(*logind_shutdown, *sessions, *boxes);
        sessions->records = {signed_in_session()};
    }
    void TearDown() override {
        if (logind) testing::cancel_scheduled_shutdown(logind->bus());
        ServerWorkTest::TearDown();
    }

    void set_clock_to_now() {
        clock.set_unix_seconds(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    }

    const devserver::HeaderList auth = {{"x-tarnis", "1"}, {"authorization", "Bearer technician-token"}};
    const devserver::HeaderList host = {
        {"x-tenant-id", "tenant-1"}, {"x-host-id", "host-1"}, {"x-host-secret", std::string(testing::kHostSecret)}};

    // The signed texts of `member` in the Host's next heartbeat answer.
    std::vector<std::string> heartbeat(std::string_view member) {
        const auto answer = client.call(http::verb::post, "/v1/remote/hosts/host-1/heartbeat",
                                        R"({"screens":[],"encoder":"x264","windowsSessions":[],"hostVersion":"0.49.4",)"
                                        R"("hostLayout":"new","updateRing":null,"capabilities":["power","powerJobs","resume"],)"
                                        R"("vitals":{}})",
                                        host);
        EXPECT_EQ(answer.status, 200u) << answer.body;
        // The Host reads the answer after the server wrote it: its clock is not behind the server's.
        set_clock_to_now();
        std::vector<std::string> texts;
        const auto value = json::from_text<json::Value>(answer.body);
        if (const json::Value* list = value ? value->find(member) : nullptr; list != nullptr && list->is_array())
            for (const json::Value& v : *list->as_array())
                if (v.is_string()) texts.push_back(*v.as_string());
        return texts;
    }
    json::Value ok(http::verb verb, const std::string& target, const std::string& body = "") {
        const auto answer = client.call(verb, target, body, auth);
        EXPECT_EQ(answer.status, 200u) << target << ": " << answer.body;
        auto value = json::from_text<json::Value>(answer.body);
        return value ? std::move(*value) : json::Value();
    }

    // A power request of `kind` made as the console makes it; its id.
    std::string request_power(const std::string& kind) {
        const json::Value made = ok(http::verb::post, "/v1/remote/hosts/host-1/power",
                                    R"({"kind":")" + kind + R"(","windowsTarget":null,"pcPassword":null,"requestKey":null})");
        EXPECT_EQ(*made.find("state"), json::Value("pending"));
        return *made.find("id")->as_string();
    }
    // The server's state of the request and its detail, as the console polls them.
    std::pair<std::string, json::Value> power_state(const std::string& id) {
        const json::Value state = ok(http::verb::get, "/v1/remote/hosts/host-1/power/" + id);
        const json::Value* s = state.find("state");
        return {s != nullptr && s->is_string() ? *s->as_string() : "", state.find("detail") ? *state.find("detail") : json::Value()};
    }
    // The daemon's power step over `offers`, carrying requests out through the test's logind.
    void power_step(std::vector<std::string> offers) {
        auto services = std::make_shared<power::PowerRequestServices>(*shutdown);
        services->log = &log;
        services->sessions = sessions.get();
        services->prompts = boxes.get();
        services->sleep = [](std::chrono::seconds) {};
        json::Array list(offers.begin(), offers.end());
        const json::Value member(std::move(list));
        ASSERT_TRUE(runtime.run(daemon::handle_power_requests(
            d, &member, daemon::power_request_starter(services, [](std::chrono::seconds) -> asio::awaitable<void> { co_return; }))));
    }

    // The job's target on this Host as the console lists it.
    json::Value job_target(const std::string& job) {
        const json::Value list = ok(http::verb::get, "/v1/remote/power-jobs");
        if (list.is_array())
            for (const json::Value& j : *list.as_array())
                if (*j.find("id") == json::Value(job)) return j.find("targets")->as_array()->front();
        ADD_FAILURE() << "no job " << job;
        return {};
    }
    std::string job_state(const std::string& job) {
        const json::Value t = job_target(job);
        const json::Value* s = t.is_object() ? t.find("state") : nullptr;
        return s != nullptr && s->is_string() ? *s->as_string() : "";
    }
    void job_step(std::vector<std::string> offers) {
        daemon::PowerJobSetup setup(*shutdown);
        setup.sessions = sessions;
        setup.prompts = boxes;
        setup.wait = [](std::chrono::seconds) -> asio::awaitable<void> { co_return; };
        setup.sleep = [](std::chrono::seconds) {};
        json::Array list(offers.begin(), offers.end());
        const json::Value member(std::move(list));
        ASSERT_TRUE(runtime.run(daemon::handle_power_jobs(d, &member, daemon::power_job_starter(std::move(setup)))));
    }

    // What logind holds: "kind at-within-the-grace message", or "nothing".
    std::string scheduled(std::chrono::system_clock::time_point before, std::chrono::seconds grace) {
        const auto [kind, at_us] = testing::scheduled_shutdown(logind->bus());
        if (kind.empty()) return "nothing";
        const auto at = std::chrono::system_clock::time_point(std::chrono::microseconds(at_us));
        const bool in_grace = at >= before + grace && at <= std::chrono::system_clock::now() + grace;
        return kind + (in_grace ? " in the grace " : " at another time ") + testing::wall_message(logind->bus());
    }

    devserver::RemoteApiClient client{server->origin()};
    testing::RecordingLog log;
    asio::thread_pool threads{2};
    std::unique_ptr<testing::SeededLogind> logind;
    std::unique_ptr<os::LogindShutdown> logind_shutdown;
    std::unique_ptr<power::NoticedShutdown> shutdown;  // as the service restarts the PC
    std::shared_ptr<ListedSessions> sessions = std::make_shared<ListedSessions>();
    std::shared_ptr<Boxes> boxes = std::make_shared<Boxes>();
};

// The restart and the shut down the console sends: verified as signed by the issuer, accepted,
// carried out by logind at a minute with the notice as its message and in the box of the person
// signed in, completed; the request is offered once.
TEST_F(ServedPower, ARequestFromTheConsoleIsScheduledByLogindAndCompleted) {
    struct Row {
        std::string kind, logind_kind, notice;
    } rows[] = {
        {"restart", "reboot", "Velmora: " + kTechnician + " is restarting this PC in 1 minute. Please save your work."},
        {"shutdown", "poweroff", "Velmora: " + kTechnician + " is shutting down this PC in 1 minute. Please save your work."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.kind);
        const std::string id = request_power(row.kind);
        std::vector<std::string> offers = heartbeat("power");
        ASSERT_EQ(offers.size(), 1u);
        auto verified = power::verify_power_request(offers[0], daemon::identity_fields(d.config), *d.policy,
                                                    session::unix_now(clock));
        ASSERT_TRUE(verified) << verified.error().chain();
        EXPECT_EQ(verified->id, id);
        EXPECT_EQ(verified->kind, row.kind);
        EXPECT_EQ(verified->requested_by, kTechnician);

        const auto before = std::chrono::system_clock::now();
        power_step(std::move(offers));
        run_until([&] { return power_state(id).first == "completed"; });
        EXPECT_EQ(power_state(id), (std::pair<std::string, json::Value>{"completed", json::Value()})) << problem();
        EXPECT_EQ(scheduled(before, 60s), row.logind_kind + " in the grace " + row.notice);
        EXPECT_EQ(boxes->taken(), std::vector<std::string>{"2 " + row.notice});
        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.back(), "host=host-1 power=" + id + " event=host.power " + power::describe_power_request(*verified));
        // Taken once: the next answer offers it no more.
        EXPECT_TRUE(heartbeat("power").empty());
        testing::cancel_scheduled_shutdown(logind->bus());
    }
}

// What the Host does not carry out: a request changed on its way, one signed by another key, and
// one a paused PC declines, which it completes with its reason for the console to show.
TEST_F(ServedPower, ARequestTamperedWithOrDeclinedIsNotCarriedOut) {
    const auto resigned = [](const std::string& envelope) {
        const auto value = json::from_text<json::Value>(envelope);
        const auto payload = base64::decode(*value->find("payload")->as_string());
        return *other_issuer().envelope(std::string(payload->begin(), payload->end()));
    };
    struct Row {
        const char* name;
        std::function<std::string(const std::string&)> change;
        bool paused;
        std::string problem, state;
        json::Value detail;
    } rows[] = {
        {"one character changed",
         [](const std::string& e) {
             std::string changed = e;
             changed[changed.size() / 2] ^= 1;
             return changed;
         },
         false, "Power request rejected: ", "pending", json::Value()},
        {"signed by another key", resigned, false, "Power request rejected: ", "pending", json::Value()},
        {"paused on the PC", [](const std::string& e) { return e; }, true, "", "failed",
         json::Value("Remote access is paused on this PC")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        d.status->lock()->problem.clear();
        d.paused = row.paused;
        const std::string id = request_power("restart");
        std::vector<std::string> offers = heartbeat("power");
        ASSERT_EQ(offers.size(), 1u);
        const auto before = std::chrono::system_clock::now();
        power_step({row.change(offers[0])});
        if (row.state == "failed") run_until([&] { return power_state(id).first == "failed"; });
        // Rejected with the verifier's reason; a request declined on the PC is no problem of it.
        if (row.problem.empty()) {
            EXPECT_EQ(problem(), "");
        } else {
            EXPECT_TRUE(problem().starts_with(row.problem) && problem() != row.problem) << problem();
        }
        EXPECT_EQ(power_state(id), (std::pair<std::string, json::Value>{row.state, row.detail}));
        EXPECT_EQ(scheduled(before, 60s), "nothing");
        EXPECT_TRUE(boxes->taken().empty());
    }
    // Only what was carried out is audited: nothing here.
    EXPECT_TRUE(log.lines.empty());
}

// A restart scheduled outside work hours waits on the server until its time in the PC's own zone
// and is cancelled; one scheduled for now is offered, verified, run by the job task through
// logind with the final notice, and reported restarting. A job changed on its way is not run.
TEST_F(ServedPower, AScheduledRestartIsOfferedAtItsTimeAndRunThroughLogind) {
    const auto inventory =
        client.call(http::verb::post, devserver::host_path("/inventory", "host-1"),
                    devserver::with_member(devserver::kInventoryBody, "timeZone",
                                           R"({"id":"AUS Eastern Standard Time","offsetMinutes":600})"),
                    host);
    ASSERT_EQ(inventory.status, 200u) << inventory.body;

    const json::Value later = ok(http::verb::post, "/v1/remote/power-jobs",
                                 R"({"kind":"restart","hostIds":["host-1"],"when":"after17","onlyIfNeeded":false})");
    const std::string held = *later.find("job")->find("id")->as_string();
    const json::Value target = job_target(held);
    EXPECT_EQ(*target.find("state"), json::Value("waiting"));
    EXPECT_TRUE(target.find("localRunAt")->as_string()->ends_with("T17:00")) << json::to_text(target);
    EXPECT_TRUE(heartbeat("powerJobs").empty()) << "offered before its time";
    ok(http::verb::post, "/v1/remote/power-jobs/" + held + "/cancel?hostId=host-1", "{}");
    EXPECT_EQ(job_state(held), "cancelled");

    // Changed on its way: rejected, neither accepted nor run.
    const json::Value changed = ok(http::verb::post, "/v1/remote/power-jobs",
                                   R"({"kind":"restart","hostIds":["host-1"],"when":"now","onlyIfNeeded":false})");
    const std::string changed_id = *changed.find("job")->find("id")->as_string();
    std::vector<std::string> offers = heartbeat("powerJobs");
    ASSERT_EQ(offers.size(), 1u);
    offers[0][offers[0].size() / 2] ^= 1;
    auto before = std::chrono::system_clock::now();
    job_step(std::move(offers));
    EXPECT_TRUE(problem().starts_with(daemon::kJobRejected)) << problem();
    EXPECT_EQ(job_state(changed_id), "waiting");
    EXPECT_EQ(scheduled(before, 60s), "nothing");

    // Nobody signed in to ask, the PC at its sign-in screen: straight on to the restart.
    os::SessionRecord sign_in_screen = signed_in_session();
    sign_in_screen.uid = 101;
    sign_in_screen.greeter = true;
    sign_in_screen.user_name.clear();
    sessions->records = {sign_in_screen};
    const json::Value now = ok(http::verb::post, "/v1/remote/power-jobs",
                               R"({"kind":"restart","hostIds":["host-1"],"when":"now","onlyIfNeeded":false})");
    const std::string id = *now.find("job")->find("id")->as_string();
    EXPECT_EQ(job_state(id), "waiting");
    offers = heartbeat("powerJobs");
    ASSERT_EQ(offers.size(), 1u);
    auto verified = power_jobs::verify_scheduled_job(offers[0], daemon::identity_fields(d.config), *d.policy,
                                                     session::unix_now(clock));
    ASSERT_TRUE(verified) << verified.error().chain();
    EXPECT_EQ(verified->id, id);
    EXPECT_EQ(verified->kind, "restart");
    EXPECT_EQ(verified->requested_by, kTechnician);

    before = std::chrono::system_clock::now();
    job_step(std::move(offers));
    run_until([&] {
        auto running = state::read_power_job(storage);
        return running && !*running;
    });
    EXPECT_EQ(job_state(id), "restarting") << problem();
    EXPECT_EQ(scheduled(before, 60s), "reboot in the grace Velmora: this PC will restart in 1 minute, as scheduled.");
    ASSERT_EQ(log.lines.size(), 1u);
    EXPECT_EQ(log.lines[0], "host=host-1 event=host.power_job Scheduled restart, requested by " + kTechnician + "; job " + id);
    EXPECT_TRUE(heartbeat("powerJobs").empty());
}

}  // namespace
}  // namespace velmora::test
