// The development server's support code and key routes, and its scripted
// answers and request record over the HTTP test hooks.

#include <gtest/gtest.h>

#include "remote_api_support.hpp"

namespace velmora::devserver {
namespace {

class HostApiRoutesTest : public ::testing::Test {
protected:
    testing::HttpAnswer call(http::verb method, std::string target, std::string body = {}, HeaderList headers = {}) {
        return client.call(method, std::move(target), std::move(body), std::move(headers));
    }
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(HostApiRoutesTest, ACodeIsNineDigitsForAShortWhile) {
    const std::string body = R"({"codeTarget":{"id":3,"epoch":")" + std::string(64, 'e') + R"("}})";
    auto answer = call(http::verb::post, host_path("/code"), body, host_auth());
    ASSERT_EQ(answer.status, 200u) << answer.body;
    auto v = *json::from_text<json::Value>(answer.body);
    const std::string code = *v.find("code")->as_string();
    EXPECT_EQ(code.size(), 9u);
    EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_TRUE(v.find("expiresAt")->as_u64());
}

TEST_F(HostApiRoutesTest, TheKeyAnswersTheCurrentAndTheStagedSecret) {
    server->accounts().set_host_key(testing::kTenantId, testing::kHostId, "KEY");
    EXPECT_EQ(call(http::verb::get, host_path("/key"), {}, host_auth()).body, R"({"publicKey":"KEY"})");
    EXPECT_EQ(call(http::verb::get, host_path("/key"), {}, host_auth("staged-secret")).status, 403u);
    server->accounts().stage_host_secret(testing::kTenantId, testing::kHostId, SecretBytes("staged-secret"));
    EXPECT_EQ(call(http::verb::get, host_path("/key"), {}, host_auth("staged-secret")).body, R"({"publicKey":"KEY"})");
}

TEST_F(HostApiRoutesTest, ScriptedAnswersComeInOrderThenTheRouteAgain) {
    const std::string script =
        R"({"method":"GET","path":"/v1/remote/hosts/host-1/key","answers":[)"
        R"({"status":503,"headers":{"Retry-After":"7"},"body":"busy"},{"bodyBytes":10}]})";
    ASSERT_EQ(call(http::verb::post, "/v1/test/answers", script).status, 200u);
    auto first = call(http::verb::get, host_path("/key?x=1"), {}, host_auth());
    EXPECT_EQ(first.status, 503u);
    EXPECT_EQ(first.body, "busy");
    auto second = call(http::verb::get, host_path("/key"), {}, host_auth());
    EXPECT_EQ(second.status, 200u);
    EXPECT_EQ(second.body, "\"aaaaaaaa\"");
    EXPECT_EQ(call(http::verb::get, host_path("/key"), {}, host_auth()).body, R"({"publicKey":""})");

    auto seen = *json::from_text<json::Value>(call(http::verb::get, "/v1/test/requests").body);
    const json::Array& list = *seen.find("requests")->as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(*list[0].find("target")->as_string(), "/v1/remote/hosts/host-1/key?x=1");
    EXPECT_EQ(call(http::verb::post, "/v1/test/answers", R"({"method":"GET","path":"/x","answers":[{"status":5}]})").status,
              400u);
    EXPECT_EQ(call(http::verb::post, "/v1/test/answers", R"({"method":"GET","answers":[]})").status, 400u);
}

}  // namespace
}  // namespace velmora::devserver
