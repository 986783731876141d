// Commands without a session as the console starts and follows them, behind a step-up: the
// run's limits, each PC's state and output as its Host reports them, reading the output from an
// offset or whole, a stop that the Host's control resource then carries, tool runs, and no run on a
// client whose policy turns commands off.

#include <gtest/gtest.h>

#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

class CommandRuns : public ::testing::Test {
protected:
    testing::HttpAnswer call(http::verb method, const std::string& target, const std::string& body = {}) {
        return client.call(method, target, body, viewer_auth());
    }
    json::Value ok(const std::string& target) {
        const auto a = call(http::verb::get, target);
        EXPECT_EQ(a.status, 200u) << target << ": " << a.body;
        auto v = json::from_text<json::Value>(a.body);
        return v ? *v : json::Value();
    }
    static std::string run_body(const std::string& shell, const std::string& text, const std::string& more = {}) {
        return R"({"runs":[{"shell":")" + shell + R"(","runAs":"system","text":)" + json::to_text(json::Value(text)) +
               R"(,"hostIds":["host-1"]}],"timeout":60)" + more + "}";
    }
    void as_host(const std::string& tail, const std::string& body) {
        const auto a = client.call(http::verb::post, host_path(tail), body, host_auth());
        ASSERT_EQ(a.status, 200u) << tail << ": " << a.body;
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(CommandRuns, RefusesWhatAPcCouldNotRun) {
    const auto refused = call(http::verb::post, "/v1/remote/commands", run_body("cmd", "dir"));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(member_text(refused.body, "error"), "step_up_required");
    confirm_step_up(client, viewer_auth());
    for (const auto& [body, why] : std::vector<std::pair<std::string, std::string>>{
             {run_body("cmd", "dir\r\ncls"), "two Command Prompt lines"},
             {run_body("cmd", std::string(8001, 'a')), "8001 Command Prompt characters"},
             {run_body("powershell", std::string(16385, 'a')), "16385 bytes"},
             {run_body("bash", "ls"), "an unknown shell"},
             {run_body("powershell", ""), "no text"},
             {R"({"runs":[{"shell":"zsh","runAs":"user","text":"id","hostIds":["host-1"]}],"timeout":60})", "zsh as a user"},
             {R"({"runs":[{"shell":"cmd","runAs":"user","text":"whoami","hostIds":["host-1"]}],"timeout":60})", "a user run without its session"},
             {R"({"runs":[{"shell":"cmd","runAs":"system","text":"dir","hostIds":["host-9"]}],"timeout":60})", "another organisation's PC"},
             {R"({"runs":[{"shell":"cmd","runAs":"system","text":"dir","hostIds":["host-1"]}],"timeout":601})", "a timeout of 601 s"},
             {R"({"runs":[],"timeout":60})", "no runs"},
         })
        EXPECT_EQ(call(http::verb::post, "/v1/remote/commands", body).status, 400u) << why;
    EXPECT_EQ(call(http::verb::post, "/v1/remote/commands", run_body("cmd", std::string(8000, 'a'))).status, 200u);
    EXPECT_EQ(call(http::verb::post, "/v1/remote/commands", run_body("powershell", std::string(16384, 'a'))).status, 200u);
    EXPECT_EQ(call(http::verb::post, "/v1/remote/commands", run_body("powershell", "Get-Date\nGet-Date")).status, 200u);
}

TEST_F(CommandRuns, FollowsTheHostsReportsAndReadsTheOutputFromAnOffset) {
    confirm_step_up(client, viewer_auth());
    const auto made = call(http::verb::post, "/v1/remote/commands", run_body("powershell", "Get-ChildItem"));
    ASSERT_EQ(made.status, 200u) << made.body;
    const std::string id = *json::from_text<json::Value>(made.body)->find("runs")->as_array()->front().find("id")->as_string();
    const auto result_of = [&](const std::string& target) { return ok(target).find("run")->find("results")->as_array()->front(); };
    EXPECT_EQ(*result_of("/v1/remote/commands/" + id).find("state"), json::Value("waiting"));
    EXPECT_EQ(*ok("/v1/remote/commands/" + id).find("run")->find("state"), json::Value("active"));

    as_host("/commands/" + id + "/start", R"({"expiresAt":1,"id":")" + id + R"(","notice":false,"policyVersion":1,"sha256":")" +
                                              std::string(64, 'a') + "\"}");
    as_host("/commands/" + id + "/output", R"({"data":"aGVsbG8g","offset":0})");  // "hello "
    as_host("/commands/" + id + "/output", R"({"data":"d29ybGQ=","offset":6})");  // "world"
    const json::Value first = ok("/v1/remote/commands/" + id + "?host=host-1&from=0");
    EXPECT_EQ(*first.find("run")->find("results")->as_array()->front().find("state"), json::Value("running"));
    EXPECT_EQ(*first.find("output"), json::Value(json::Object{{"from", 0}, {"next", 11}, {"data", "hello world"}, {"readableBytes", 11}}));
    EXPECT_EQ(*ok("/v1/remote/commands/" + id + "?host=host-1&from=6").find("output")->find("data"), json::Value("world"));
    EXPECT_EQ(*ok("/v1/remote/commands/" + id + "?host=host-1&from=99").find("output")->find("from"), json::Value(11));
    EXPECT_EQ(call(http::verb::get, "/v1/remote/commands/" + id + "?host=host-2&from=0").status, 400u);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/commands/" + id + "?host=host-1&from=-1").status, 400u);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/commands/" + id + "?from=0").status, 400u);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/commands/none").status, 404u);

    // A stop shows until the Host confirms it, and its control resource tells it to cancel.
    EXPECT_EQ(call(http::verb::post, "/v1/remote/commands/" + id + "/cancel", "{}").status, 200u);
    EXPECT_EQ(*result_of("/v1/remote/commands/" + id).find("state"), json::Value("cancel_requested"));
    const auto control = client.call(http::verb::get, host_path("/commands/" + id + "/control"), "", host_auth());
    EXPECT_EQ(control.body, R"({"cancel":true,"launch":false})");
    as_host("/commands/" + id + "/result", R"({"exitCode":null,"finalBytes":11,"outputDropped":0,"reason":"Stopped by a technician",)"
                                           R"("reasonCode":null,"state":"cancelled","timedOut":false,"toolResult":null})");
    const json::Value listed = ok("/v1/remote/commands?hostId=host-1");
    ASSERT_EQ(listed.as_array()->size(), 1u);
    EXPECT_EQ(*listed.as_array()->front().find("state"), json::Value("finished"));
    EXPECT_EQ(*listed.as_array()->front().find("results")->as_array()->front().find("state"), json::Value("cancelled"));
    EXPECT_EQ(*listed.as_array()->front().find("text"), json::Value("Get-ChildItem"));
    EXPECT_EQ(ok("/v1/remote/commands?hostId=host-2"), json::Value(json::Array{}));
}

// A tool run on one PC: the tool's own arguments, checked as the Host checks them, a list
// without a step-up and every change behind one, and the Host's result with the run.
TEST_F(CommandRuns, RunsAToolOnAPcThatHasIt) {
    const std::string tools = host_path("/tools");
    EXPECT_EQ(call(http::verb::post, tools, R"({"tool":"processes"})").status, 409u) << "a PC that never said it has tools";
    as_host("/heartbeat", with_member(kHeartbeatBody, "capabilities", R"(["tools","resume"])"));
    EXPECT_EQ(call(http::verb::post, tools, R"({"tool":"shell_history"})").status, 409u) << "no shellHistory capability";
    EXPECT_EQ(call(http::verb::post, host_path("/tools", "host-9"), R"({"tool":"processes"})").status, 404u);
    const auto listed = call(http::verb::post, tools, R"({"tool":"processes"})");
    ASSERT_EQ(listed.status, 200u) << "a list needs no step-up: " << listed.body;
    const auto changing = call(http::verb::post, tools, R"({"tool":"service_start","name":"Spooler"})");
    EXPECT_EQ(changing.status, 403u);
    EXPECT_EQ(member_text(changing.body, "error"), "step_up_required");
    confirm_step_up(client, viewer_auth());
    for (const auto& [body, why] : std::vector<std::pair<std::string, std::string>>{
             {R"({"tool":"format_disk"})", "an unknown tool"},
             {R"({"tool":7})", "a tool that is not a name"},
             {R"({})", "no tool"},
             {R"({"tool":"processes","name":"x"})", "a list with an argument"},
             {R"({"tool":"service_start"})", "a service tool without its name"},
             {R"({"tool":"service_start","name":"Spooler","pid":3})", "a member the tool does not take"},
             {R"({"tool":"service_stop","name":"Spooler"})", "a stop without the typed name"},
             {R"({"tool":"service_stop","name":"Spooler","confirm":"spooler"})", "a typed name that differs"},
             {R"({"tool":"service_start","name":"bad name/"})", "a name the Host refuses"},
             {R"({"tool":"end_process","pid":4242,"startTime":"9","name":"note.exe"})", "an end without the typed name"},
             {R"({"tool":"end_process","pid":4,"startTime":"9","name":"System","confirm":"System"})", "the System process"},
             {R"({"tool":"end_process","pid":"4242","startTime":"9","name":"note.exe","confirm":"note.exe"})", "a pid that is text"},
         })
        EXPECT_EQ(call(http::verb::post, tools, body).status, 400u) << why;
    const auto ended = call(http::verb::post, tools, R"({"tool":"end_process","pid":4242,"startTime":"9","name":"note.exe","confirm":"note.exe"})");
    ASSERT_EQ(ended.status, 200u) << ended.body;
    EXPECT_EQ(call(http::verb::post, tools, R"({"tool":"service_stop","name":"Spooler","confirm":"Spooler"})").status, 200u);

    // The run is the PC's like any other, its text the arguments without the typed name.
    const std::string id = member_text(ended.body, "id");
    const json::Value run = ok("/v1/remote/commands/" + id);
    EXPECT_EQ(*run.find("run")->find("kind"), json::Value("tool"));
    EXPECT_EQ(*run.find("run")->find("tool"), json::Value("end_process"));
    EXPECT_EQ(*run.find("run")->find("text"), json::Value(R"({"name":"note.exe","pid":4242,"startTime":"9"})"));
    EXPECT_EQ(*run.find("toolResult"), json::Value());
    as_host("/commands/" + id + "/start", R"({"expiresAt":1,"id":")" + id + R"(","notice":false,"policyVersion":1,"sha256":")" +
                                              std::string(64, 'a') + "\"}");
    as_host("/commands/" + id + "/result", R"({"exitCode":null,"finalBytes":0,"outputDropped":0,"reason":null,)"
                                           R"("reasonCode":null,"state":"done","timedOut":false,"toolResult":{"ended":true}})");
    const json::Value done = ok("/v1/remote/commands/" + id + "?host=host-1&from=0");
    EXPECT_EQ(*done.find("toolResult"), json::Value(json::Object{{"ended", true}}));
    EXPECT_EQ(*done.find("run")->find("results")->as_array()->front().find("state"), json::Value("done"));
    EXPECT_EQ(ok("/v1/remote/commands?hostId=host-1").as_array()->size(), 3u);
}

// A client whose policy turns commands off: a run on any of its PCs is refused as a PC without the
// capability is, nothing kept or offered, until the policy allows commands again.
TEST_F(CommandRuns, RefusesARunOnAClientWhosePolicyTurnsCommandsOff) {
    confirm_step_up(client, viewer_auth());
    const json::Value clients = ok("/v1/clients");
    std::string name;
    for (const json::Value& c : *clients.as_array())
        if (*c.find("id") == json::Value("client-1")) name = *c.find("name")->as_string();
    ASSERT_FALSE(name.empty()) << json::to_text(clients);
    const auto off = call(http::verb::put, "/v1/clients/client-1/commands", R"({"allowed":false})");
    ASSERT_EQ(off.status, 200u) << off.body;
    const auto refused = call(http::verb::post, "/v1/remote/commands", run_body("powershell", "Get-Date"));
    EXPECT_EQ(refused.status, 409u) << refused.body;
    EXPECT_EQ(member_text(refused.body, "message"), "Commands are switched off for " + name + ".");
    // The tools are commands too, a list as much as a change.
    as_host("/heartbeat", with_member(kHeartbeatBody, "capabilities", R"(["tools","resume"])"));
    for (const std::string body : {R"({"tool":"processes"})", R"({"tool":"service_start","name":"Spooler"})"}) {
        const auto tool = call(http::verb::post, host_path("/tools"), body);
        EXPECT_EQ(tool.status, 409u) << body << ": " << tool.body;
        EXPECT_EQ(member_text(tool.body, "message"), "Commands are switched off for " + name + ".") << body;
    }
    EXPECT_EQ(ok("/v1/remote/commands?hostId=host-1"), json::Value(json::Array{}));
    const auto heartbeat = client.call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth());
    ASSERT_EQ(heartbeat.status, 200u) << heartbeat.body;
    EXPECT_EQ(json::from_text<json::Value>(heartbeat.body)->find("commands"), nullptr) << heartbeat.body;

    ASSERT_EQ(call(http::verb::put, "/v1/clients/client-1/commands", R"({"allowed":true})").status, 200u);
    const auto made = call(http::verb::post, "/v1/remote/commands", run_body("powershell", "Get-Date"));
    EXPECT_EQ(made.status, 200u) << made.body;
    as_host("/heartbeat", with_member(kHeartbeatBody, "capabilities", R"(["tools","resume"])"));
    EXPECT_EQ(call(http::verb::post, host_path("/tools"), R"({"tool":"processes"})").status, 200u);
}

TEST_F(CommandRuns, GivesAPcsWholeOutputAsText) {
    confirm_step_up(client, viewer_auth());
    const auto made = call(http::verb::post, "/v1/remote/commands", run_body("powershell", "Get-Date"));
    ASSERT_EQ(made.status, 200u) << made.body;
    const std::string id = *json::from_text<json::Value>(made.body)->find("runs")->as_array()->front().find("id")->as_string();
    as_host("/commands/" + id + "/start", R"({"expiresAt":1,"id":")" + id + R"(","notice":false,"policyVersion":1,"sha256":")" +
                                              std::string(64, 'a') + "\"}");
    as_host("/commands/" + id + "/output", R"({"data":"aGVsbG8g","offset":0})");  // "hello "
    as_host("/commands/" + id + "/output", R"({"data":"d29ybGQ=","offset":6})");  // "world"
    const auto whole = call(http::verb::get, "/v1/remote/commands/" + id + "/hosts/host-1/output");
    EXPECT_EQ(whole.status, 200u);
    EXPECT_EQ(whole.body, "hello world");
    EXPECT_EQ(call(http::verb::get, "/v1/remote/commands/" + id + "/hosts/host-2/output").status, 404u);
    EXPECT_EQ(call(http::verb::get, "/v1/remote/commands/none/hosts/host-1/output").status, 404u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/commands/" + id + "/hosts/host-1/output", "", {}).status, 400u) << "no product header";
}

}  // namespace
}  // namespace velmora::devserver
