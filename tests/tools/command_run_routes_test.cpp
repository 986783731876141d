// Commands without a session as the console starts and follows them, behind a step-up: the
// run's limits, each PC's state and output as its Host reports them, reading the output from an
// offset, and a stop that the Host's control resource then carries.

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

}  // namespace
}  // namespace velmora::devserver
