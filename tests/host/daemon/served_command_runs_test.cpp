// A command run started from the console is what the Host reads in its heartbeat answer: the
// development server signs each PC's offer for that Host, the daemon's command intake verifies
// and starts it, and the server then shows it running and offers it no more.

#include <gtest/gtest.h>

#include <chrono>

#include "host/daemon/command_intake.hpp"
#include "tests/host/daemon/server_work_fixture.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::test {
namespace {

namespace http = boost::beast::http;

// Plays both ends of a command run: as the console it posts runs and tools to the development
// server over HTTP, and as the Host it posts heartbeats and hands the signed offers found in the
// answers to the daemon's command intake. The step that would execute a verified command is
// replaced by one that records it, so nothing runs on the machine. What was recorded is compared
// with what the console asked for, and further heartbeats show whether the server still offers the
// run. A test whose intake starts a run has to end the registered run by hand.
class ServedCommandRuns : public ServerWorkTest {
protected:
    ServedCommandRuns() {
        // One reading of the wall clock sets both values, so at the time the intake reads from
        // clock the policy still has 60 seconds left.
        const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
        clock.set_unix_seconds(now.count());
        d.policy->expires_at = static_cast<std::uint64_t>(now.count()) + 60;
        // This key has to equal the one in the identity the offer is verified against, as the
        // first test spells it out.
        server->accounts().set_host_key("tenant-1", "host-1", "host-key");
        server->accounts().add_viewer("technician", SecretBytes(std::string_view("technician-token")));
        // Stands in for execution. The three lists grow together, so index 0 in each belongs to
        // the same run. The RegisteredRun is moved into runs and stays there until the test ends
        // it.
        d.steps.run_command = [this](daemon::Daemon&, commands::VerifiedCommand v, commands::RegisteredRun r) {
            started.push_back(v.offer);
            requests.push_back(v.request);
            runs.push_back(std::move(r));
        };
    }
    // The signed offers of the Host's next heartbeat answer.
    std::vector<std::string> heartbeat_offers(const std::string& capabilities = R"(["resume"])") {
        const auto answer = client.call(http::verb::post, "/v1/remote/hosts/host-1/heartbeat",
                                        R"({"screens":[],"encoder":"x264","windowsSessions":[],"hostVersion":"0.49.4",)"
                                        R"("hostLayout":"new","updateRing":null,"capabilities":)" + capabilities + R"(,"vitals":{}})",
                                        {{"x-tenant-id", "tenant-1"}, {"x-host-id", "host-1"}, {"x-host-secret", std::string(testing::kHostSecret)}});
        EXPECT_EQ(answer.status, 200u) << answer.body;
        std::vector<std::string> texts;
        const auto value = json::from_text<json::Value>(answer.body);
        // A body that does not parse, a missing list and entries without a signed string all add
        // nothing, so an empty result alone does not tell them apart; the status check above
        // catches a refused heartbeat.
        if (const json::Value* list = value ? value->find("commands") : nullptr; list != nullptr && list->is_array())
            for (const json::Value& offer : *list->as_array())
                if (const json::Value* text = offer.find("signed"); text != nullptr && text->is_string()) texts.push_back(*text->as_string());
        return texts;
    }

    const devserver::HeaderList auth = {{"x-tarnis", "1"}, {"authorization", "Bearer technician-token"}};
    // The server belongs to the base class and already exists when this initializer asks for its
    // origin.
    devserver::RemoteApiClient client{server->origin()};
    std::vector<commands::CommandOffer> started;
    std::vector<std::optional<commands::ToolRequest>> requests;
    std::vector<commands::RegisteredRun> runs;
};

TEST_F(ServedCommandRuns, TheHostsIntakeStartsTheCommandTheConsoleRan) {
    // Nothing is offered before the console acts, so the single offer found later comes from the
    // run made below.
    EXPECT_TRUE(heartbeat_offers().empty());
    devserver::confirm_step_up(client, auth);
    const auto made = client.call(http::verb::post, "/v1/remote/commands",
                                  R"({"runs":[{"shell":"powershell","runAs":"system","text":"Get-Service","hostIds":["host-1"]}],"timeout":60})",
                                  auth);
    ASSERT_EQ(made.status, 200u) << made.body;
    const auto value = json::from_text<json::Value>(made.body);
    ASSERT_TRUE(value);
    // The id the console gets back is the one the offer must carry; it is compared after the
    // intake has run.
    const std::string id = *value->find("runs")->as_array()->front().find("id")->as_string();

    std::vector<std::string> offers = heartbeat_offers();
    ASSERT_EQ(offers.size(), 1u);
    {
        // Verified on its own first, so that a bad offer fails with the verifier's reason. It must
        // come before the intake, which takes the offers by move, and it does not use the offer
        // up: the intake still starts it.
        const auto checked = commands::verify_command_offer(offers[0], d.config.issuer,
                                                            {"tenant-1", "client-1", "host-1", "host-key"}, *d.policy,
                                                            session::unix_now(clock));
        ASSERT_TRUE(checked) << checked.error().chain();
    }
    std::set<std::string> ids;
    ASSERT_TRUE(runtime.run(daemon::take_command_offers(d, std::move(offers), ids)));
    EXPECT_TRUE(problem().empty()) << problem();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].id, id);
    EXPECT_EQ(started[0].text, "Get-Service");
    EXPECT_EQ(started[0].requested_by, "Development Technician");
    // One entry in hostIds gives a target count of 1.
    EXPECT_EQ(started[0].target_count, 1u);
    // The intake has posted the start by the time it returns, and that one report is what turns
    // the run to "running" on the server.
    ASSERT_EQ(reports_of("commands").size(), 1u);
    EXPECT_EQ(reports_of("commands")[0].step, "start");

    // Started, it is the Host's own: the run shows it, and no answer offers it again.
    const auto run = client.call(http::verb::get, "/v1/remote/commands/" + id, "", auth);
    EXPECT_NE(run.body.find(R"("state":"running")"), std::string::npos) << run.body;
    EXPECT_TRUE(heartbeat_offers().empty());
    // The recording step never finishes a command, so the test marks the run finished and gives
    // back the one count it holds in active.
    for (commands::RegisteredRun& r : runs) {
        r.finished->store(true);
        r.active->fetch_sub(1);
    }
}

// A tool the console asks for is offered as a tool, its text the arguments the Host's own
// rules read, under the step-up grant an action needs.
TEST_F(ServedCommandRuns, TheHostsIntakeStartsTheToolTheConsoleAskedFor) {
    EXPECT_TRUE(heartbeat_offers(R"(["tools","resume"])").empty());
    devserver::confirm_step_up(client, auth);
    // The confirm member repeats the process name; the start time is sent as text, the pid as a
    // number.
    const auto made = client.call(http::verb::post, "/v1/remote/hosts/host-1/tools",
                                  R"({"tool":"end_process","pid":4242,"startTime":"133","name":"notepad.exe","confirm":"notepad.exe"})", auth);
    ASSERT_EQ(made.status, 200u) << made.body;
    const std::string id = devserver::member_text(made.body, "id");

    std::vector<std::string> offers = heartbeat_offers(R"(["tools","resume"])");
    ASSERT_EQ(offers.size(), 1u);
    std::set<std::string> ids;
    ASSERT_TRUE(runtime.run(daemon::take_command_offers(d, std::move(offers), ids)));
    EXPECT_TRUE(problem().empty()) << problem();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].id, id);
    EXPECT_EQ(started[0].kind, commands::CommandKind::tool);
    EXPECT_EQ(started[0].tool, commands::CommandTool::end_process);
    // The optional has to be set and its text not empty, which an ordinary presence check would
    // miss.
    EXPECT_TRUE(started[0].grant_id && !started[0].grant_id->empty());
    // A tool offer reaches the step with its arguments already parsed; they are optional, so this
    // is asserted before the dereference.
    ASSERT_TRUE(requests[0]);
    // The pid, start time and name posted by the console all come through: 4242, "133" and
    // "notepad.exe".
    EXPECT_EQ(*requests[0], commands::ToolRequest(commands::EndProcessTool{"133", "notepad.exe", 4242}));
    for (commands::RegisteredRun& r : runs) {
        r.finished->store(true);
        r.active->fetch_sub(1);
    }
}

TEST_F(ServedCommandRuns, AStoppedRunIsNotOffered) {
    devserver::confirm_step_up(client, auth);
    const auto made = client.call(http::verb::post, "/v1/remote/commands",
                                  R"({"runs":[{"shell":"cmd","runAs":"system","text":"ver","hostIds":["host-1"]}],"timeout":30})",
                                  auth);
    ASSERT_EQ(made.status, 200u) << made.body;
    // The parsed value is a temporary, so the id is copied out within this one statement.
    const std::string id = *json::from_text<json::Value>(made.body)->find("runs")->as_array()->front().find("id")->as_string();
    // Cancelled before any heartbeat has fetched it, so the empty answer below is due to the
    // cancel and not to an earlier start.
    ASSERT_EQ(client.call(http::verb::post, "/v1/remote/commands/" + id + "/cancel", "{}", auth).status, 200u);
    EXPECT_TRUE(heartbeat_offers().empty());
}

}  // namespace
}  // namespace velmora::test
