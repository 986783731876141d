// The development server's error reports and feedback: off until a test turns them on, then
// strict about the shapes the front-end sends, and kept for the tests that read them back.

#include <gtest/gtest.h>

#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

// Switches the error report and feedback routes on and off through a test route, posts good and
// bad bodies to them and reads back what was kept. Both sample bodies are accepted as they stand,
// so a refusal can be tied to the one member changed in them. A switched-off route answers even a
// good body with 404, so a test first turns on what it needs.
const HeaderList kProduct = {{"x-tarnis", "1"}};
const std::string kReport =
    R"({"severity":"error","message":"token=<redacted>","stack":"","name":"TypeError","source":"window_error",)"
    R"("route":"/","version":"0.49.4","channel":"viewer","os":"linux","breadcrumbs":["page-devices"]})";
// p1 goes with a bug but not with an idea, and the reportId is 32 hex digits; the refused bodies
// below break these one at a time.
const std::string kFeedback =
    R"({"category":"bug","message":"It broke","route":"/","version":"0.49.4",)"
    R"("reportId":"0123456789abcdef0123456789abcdef","severity":"p1"})";

class FeedbackLoop : public ::testing::Test {
protected:
    // Sets both switches at once. An ASSERT in a helper ends only the helper, so after a failure
    // the test itself still runs on.
    void switches(bool loop, bool feedback) {
        const std::string body = std::string(R"({"feedbackLoop":)") + (loop ? "true" : "false") + R"(,"feedback":)" +
                                 (feedback ? "true" : "false") + "}";
        ASSERT_EQ(client.call(http::verb::post, "/v1/test/feedback-loop", body).status, 200u);
    }
    // One object with the lists errors, crashes and feedback; the dereference needs the answer to
    // be JSON.
    json::Value taken() {
        return *json::from_text<json::Value>(client.call(http::verb::get, "/v1/test/feedback-loop").body);
    }
    // Declared before client, whose initialiser reads its origin.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

// A server started to take feedback (run.sh's) says so from its first answer, and takes it.
TEST(FeedbackLoopOption, AServerStartedWithFeedbackTakesItFromTheStart) {
    // Starts its own server, as the fixture's has feedback off at first.
    devserver::Options options;
    options.feedback = true;
    auto server = testing::start_devserver(std::move(options));
    RemoteApiClient client{server->origin()};
    // Compared as exact text, so the order of the members counts too; feedbackLoop is absent
    // because that switch is off.
    EXPECT_EQ(client.call(http::verb::get, "/auth/config", "", kProduct).body,
              R"({"commands":true,"feedback":true,"localAuth":true,"microsoft":true})");
    EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/feedback", kFeedback, viewer_auth()).status, 200u);
    // The error reports stay off: only feedback is the organisation's setting.
    EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/errors", kReport, kProduct).status, 404u);
}

TEST_F(FeedbackLoop, TakesNothingWhileOffAndNamesItsSwitchesInTheConfigurationOnceOn) {
    EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/errors", kReport, kProduct).status, 404u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/feedback", kFeedback, viewer_auth()).status, 404u);
    // A switch that is off is left out of the configuration, not given as false.
    EXPECT_EQ(client.call(http::verb::get, "/auth/config", "", kProduct).body, R"({"commands":true,"localAuth":true,"microsoft":true})");
    switches(true, true);
    EXPECT_EQ(client.call(http::verb::get, "/auth/config", "", kProduct).body,
              R"({"commands":true,"feedback":true,"feedbackLoop":true,"localAuth":true,"microsoft":true})");
    // The report posted while the route was off was not kept for later.
    EXPECT_EQ(taken().find("errors")->as_array()->size(), 0u);
}

TEST_F(FeedbackLoop, KeepsWellFormedReportsAndCrashesAndRefusesTheRest) {
    switches(true, false);
    EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/errors", kReport, kProduct).status, 200u);
    // A crash comes wrapped in a lone crash member and is kept in a list of its own.
    EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/errors", R"({"crash":{"kind":"panic"}})", kProduct).status,
              200u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/errors", kReport).status, 400u);  // no product header
    const std::pair<const char*, std::string> refused[] = {
        {"an unknown severity", with_member(kReport, "severity", R"("fatal")")},
        {"an empty message", with_member(kReport, "message", R"("")")},
        {"a name that is no identifier", with_member(kReport, "name", R"("not a name")")},
        {"an unknown source", with_member(kReport, "source", R"("console")")},
        {"a route that is no path", with_member(kReport, "route", R"("x")")},
        {"an unknown channel", with_member(kReport, "channel", R"("cli")")},
        {"an unknown system", with_member(kReport, "os", R"("beos")")},
        {"a breadcrumb with a space", with_member(kReport, "breadcrumbs", R"(["a b"])")},
        {"a missing member", with_member(kReport, "stack", "")},
        {"an extra member", with_member(kReport, "extra", "1")},
        {"a crash that is no object", R"({"crash":"x"})"},
        {"a crash with company", R"({"crash":{},"message":"x"})"},
        {"an array", "[]"},
    };
    for (const auto& [what, body] : refused)
        EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/errors", body, kProduct).status, 400u) << what;
    const json::Value kept = taken();
    // One error: neither the thirteen bad bodies nor the post without the product header was kept.
    ASSERT_EQ(kept.find("errors")->as_array()->size(), 1u);
    EXPECT_EQ(*kept.find("errors")->as_array()->front().find("message")->as_string(), "token=<redacted>");
    EXPECT_EQ(kept.find("crashes")->as_array()->size(), 1u);
}

TEST_F(FeedbackLoop, FeedbackNeedsASignedInTechnicianAndAnswersAReference) {
    switches(false, true);
    // The product header is enough for an error report but not for feedback.
    EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/feedback", kFeedback, kProduct).status, 401u);
    const auto answer = client.call(http::verb::post, "/v1/feedback-loop/feedback", kFeedback, viewer_auth());
    ASSERT_EQ(answer.status, 200u) << answer.body;
    // The first reference is 1 though a refused post came before it, so a refusal uses up no
    // number.
    EXPECT_EQ(answer.body, R"({"reference":"FB-1"})");
    // Only the category changes in the first row: the p1 left from kFeedback is what makes the
    // idea urgent.
    const std::pair<const char*, std::string> refused[] = {
        {"an urgent idea", with_member(kFeedback, "category", R"("idea")")},
        {"a report id that is not 32 hex digits", with_member(kFeedback, "reportId", R"("ABC")")},
        {"an unknown severity", with_member(kFeedback, "severity", R"("p2")")},
        {"an empty message", with_member(kFeedback, "message", R"("")")},
    };
    for (const auto& [what, body] : refused)
        EXPECT_EQ(client.call(http::verb::post, "/v1/feedback-loop/feedback", body, viewer_auth()).status, 400u) << what;
    EXPECT_EQ(taken().find("feedback")->as_array()->size(), 1u);
}

}  // namespace
}  // namespace velmora::devserver
