// The development server's crash report upload: what it refuses, what it keeps,
// and its scripted answers, set and read over HTTP as the test hooks are.

#include <gtest/gtest.h>

#include "remote_api_support.hpp"

namespace velmora::devserver {
namespace {

// Posts crash reports to the development server as a Host and reads back through a test hook which
// of them it kept. kSummary is a report the server accepts, and the refusal cases alter it or the
// credentials. The answers can be scripted beforehand, one for each upload, and the script also
// decides whether a report is stored.
const std::string kSummary =
    R"({"program":"viewer","version":"0.49.4","channel":"release","os":"linux-x86_64","kind":"panic",)"
    R"("message":"boom","frames":[],"breadcrumbs":["started"],"count":1,"firstSeen":1700000000,"lastSeen":1700000000})";

class CrashReportRoutesTest : public ::testing::Test {
protected:
    // The defaults make a good upload by the known Host, so a test passes only what it wants to be
    // wrong.
    testing::HttpAnswer upload(std::string body, HeaderList headers = host_auth(),
                               std::string_view host = testing::kHostId) {
        return client.call(http::verb::post, host_path("/crash-reports", host), std::move(body), std::move(headers));
    }
    // Returns the raw body, so an empty store can be compared as exact text.
    std::string kept() {
        return client.call(http::verb::post, "/v1/test/hosts/crash-reports", R"({"tenantId":"tenant-1","hostId":"host-1"})")
            .body;
    }
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(CrashReportRoutesTest, RefusesWhatIsNoReportOfAKnownHost) {
    struct Case {
        std::string_view name;
        std::string body;
        HeaderList headers;
        unsigned status;
    };
    // Text that does not parse and a top-level array give 400. An object with the wrong content
    // gives 422, and so does a repeated key.
    const Case cases[] = {
        {"wrong secret", kSummary, host_auth("not-the-secret"), 401},
        {"no credentials", kSummary, {}, 401},
        {"another tenant", kSummary, host_auth(testing::kHostSecret, "tenant-2"), 401},
        {"the array form", "[]", host_auth(), 400},
        {"not JSON", "report", host_auth(), 400},
        {"no os", with_member(kSummary, "os", ""), host_auth(), 422},
        {"a repeated key", R"({"program":"a","program":"b"})", host_auth(), 422},
    };
    for (const Case& c : cases) {
        const auto answer = upload(c.body, c.headers);
        EXPECT_EQ(answer.status, c.status) << c.name;
        auto body = json::from_text<json::Value>(answer.body);
        ASSERT_TRUE(body && body->is_object() && body->find("message") != nullptr) << c.name << ": " << answer.body;
    }
    EXPECT_EQ(kept(), R"({"reports":[]})");
}

TEST_F(CrashReportRoutesTest, KeepsWhatItTakesAndAnswersAsScripted) {
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/crash-reports/answers",
                          R"({"answers":[{"status":503},{"status":201}]})")
                  .status,
              200u);
    // Takes the first scripted answer: a 503 stores nothing, so a sender may try the same report
    // again.
    EXPECT_EQ(upload(kSummary).status, 503u);
    EXPECT_EQ(kept(), R"({"reports":[]})");
    EXPECT_EQ(upload(kSummary).status, 201u);
    // Both scripted answers are used up, so the server's ordinary 200 returns. The 201 and this
    // 200 each stored a report, which makes two, although the bodies are identical.
    EXPECT_EQ(upload(kSummary).status, 200u);
    auto reports = json::from_text<json::Value>(kept());
    ASSERT_TRUE(reports);
    ASSERT_EQ(reports->find("reports")->as_array()->size(), 2u);
    EXPECT_EQ(*(*reports->find("reports")->as_array())[0].find("message")->as_string(), "boom");
    // 42 is no HTTP status, so the script is refused.
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/crash-reports/answers", R"({"answers":[{"status":42}]})").status,
              400u);
}

}  // namespace
}  // namespace velmora::devserver
