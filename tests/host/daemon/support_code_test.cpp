// Support codes: the answer's checks as a table, then the request against
// the development server's code route, a changed sign-in refused before
// anything is sent and a failed save that keeps the earlier code.

#include "host/daemon/support_code.hpp"

#include <gtest/gtest.h>

#include "engine/session/access.hpp"
#include "engine/session/clock.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"

namespace velmora::daemon {
namespace {

using namespace std::chrono_literals;

// Every expiry in the answer table is counted from this fixed second, so the edge rows give the
// same result whenever the test runs. The request tests further down use the real clock.
constexpr std::uint64_t kNow = 1'700'000'000;

// Takes the refusal text from the session layer's own expiry check, so the table follows its
// wording instead of copying it. A true result from that call means the expiry is accepted.
std::string expiry_text(std::uint64_t expires_at) {
    auto e = session::support_code_expiry_error(expires_at, kNow);
    return e ? "ok" : e.error().message();
}

TEST(SupportCodeAnswer, IsCheckedInItsOrder) {
    const std::string n = std::to_string(kNow);
    struct Case {
        std::string answer;
        std::string expected;
    } cases[] = {
        {R"({"code":"012345678","expiresAt":)" + std::to_string(kNow + 600) + "}", "ok"},
        {R"({"code":"01234567","expiresAt":)" + std::to_string(kNow + 600) + "}", "Invalid support code"},
        {R"({"code":"0123456789","expiresAt":)" + std::to_string(kNow + 600) + "}", "Invalid support code"},
        {R"({"code":"01234567a","expiresAt":)" + std::to_string(kNow + 600) + "}", "Invalid support code"},
        {R"({"code":"01234567\u0661","expiresAt":)" + std::to_string(kNow + 600) + "}", "Invalid support code"},
        {R"({"code":12345678,"expiresAt":)" + std::to_string(kNow + 600) + "}", "Missing code"},
        {R"({"expiresAt":)" + std::to_string(kNow + 600) + "}", "Missing code"},
        {R"([])", "Missing code"},
        {R"({"code":"012345678","expiresAt":)" + n + ".5}", "Missing code expiry"},
        {R"({"code":"012345678","expiresAt":-1})", "Missing code expiry"},
        {R"({"code":"12","expiresAt":")" + n + R"("})", "Missing code expiry"},
        {R"({"code":"12"})", "Missing code expiry"},
        {R"({"code":"012345678","expiresAt":)" + n + "}", expiry_text(kNow)},
        {R"({"code":"012345678","expiresAt":)" + std::to_string(kNow + 1830) + "}", "ok"},
        {R"({"code":"012345678","expiresAt":)" + std::to_string(kNow + 1831) + "}", expiry_text(kNow + 1831)},
    };
    // The last three rows walk the edges of the expiry: kNow itself is refused, kNow + 1830 is
    // accepted and kNow + 1831 is refused.
    for (const Case& c : cases) {
        auto got = check_support_code_answer(*json::from_text<json::Value>(c.answer), kNow);
        EXPECT_EQ(got ? "ok" : got.error().message(), c.expected) << c.answer;
    }
    // The two edge rows compare one call of the expiry check with another, so they would also pass
    // if it accepted both values. These two lines rule that out, and show that too early and too
    // late give different texts.
    EXPECT_NE(expiry_text(kNow), "ok");
    EXPECT_NE(expiry_text(kNow + 1831), expiry_text(kNow));
    EXPECT_EQ(check_support_code_answer(*json::from_text<json::Value>(R"({"code":"012345678","expiresAt":)" +
                                                                         std::to_string(kNow + 600) + "}"),
                                        kNow),
              (SupportCode{"012345678", kNow + 600}));
}

class SupportCodeRequest : public ::testing::Test {
protected:
    // The state starts with an earlier code whose expiry and target differ from anything a good
    // request yields. A test can therefore tell a kept code from a replaced one field by field.
    void SetUp() override {
        server = testing::start_devserver(testing::with_hooks());
        client = *build_api_client(5s);
        state.server = server->origin();
        state.tenant_id = testing::kTenantId;
        state.host_id = testing::kHostId;
        state.credential = SecretBytes(testing::kHostSecret);
        state.code = "111111111";
        state.code_expires = 5;
        state.code_target = security::WindowsTarget{1, std::string(64, 'b')};
    }
    std::unique_ptr<devserver::DevServer> server;
    testing::Runtime runtime;
    HttpClient client;
    identity::Config state;
    const security::WindowsTarget target{2, std::string(64, 'a')};
    std::vector<identity::Config> saved;
    TargetCheck holds = [](const security::WindowsTarget&) -> Status { return {}; };
    // Stores a clone made at the moment of the call, so a test sees what the saver was given and
    // not what the state became later.
    StateSaver save = [this](const identity::Config& c) -> Status {
        saved.push_back(identity::clone_config(c));
        return {};
    };
};

TEST_F(SupportCodeRequest, AGoodAnswerIsSavedAndKept) {
    auto got = runtime.run(request_support_code(target, state, client, holds, save));
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_TRUE(state.code);
    EXPECT_EQ(state.code->size(), 9u);
    EXPECT_EQ(state.code_target, target);
    // The earlier expiry was 5, so this holds only if the answer's expiry has replaced it.
    EXPECT_GT(state.code_expires, session::unix_now());
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].code, state.code);
    EXPECT_EQ(server->seen_requests()->back().target, "/v1/remote/hosts/host-1/code");
}

TEST_F(SupportCodeRequest, AChangedSignInIsRefusedBeforeAnyRequest) {
    const TargetCheck changed = [](const security::WindowsTarget&) -> Status {
        return fail("Windows sign-in changed; request a new support session");
    };
    // Connections are compared rather than requests, so even a connection opened and left unused
    // would fail the test.
    const auto before = server->stats().connections;
    auto got = runtime.run(request_support_code(target, state, client, changed, save));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Windows sign-in changed; request a new support session");
    EXPECT_EQ(server->stats().connections, before);
    EXPECT_EQ(state.code, "111111111");
}

TEST_F(SupportCodeRequest, AFailedSaveOrABadAnswerLeavesTheEarlierCode) {
    // Fails without recording anything, so the final check on saved covers the second request
    // alone. The server's answer is good here, which means the state may change only after the
    // save has succeeded.
    const StateSaver broken = [](const identity::Config&) -> Status { return fail("disk full"); };
    auto got = runtime.run(request_support_code(target, state, client, holds, broken));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "disk full");

    devserver::ScriptedAnswer bad;
    // Eight digits instead of nine with an expiry ten minutes ahead, so only the digit check can
    // refuse it.
    bad.body = R"({"code":"12345678","expiresAt":)" + std::to_string(session::unix_now() + 600) + "}";
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/hosts/host-1/code", {bad}));
    // Uses the working saver on purpose: saved stays empty only if the refusal comes before the
    // save.
    got = runtime.run(request_support_code(target, state, client, holds, save));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Invalid support code");

    EXPECT_EQ(state.code, "111111111");
    EXPECT_EQ(state.code_expires, 5u);
    EXPECT_EQ(state.code_target, (security::WindowsTarget{1, std::string(64, 'b')}));
    EXPECT_TRUE(saved.empty());
}

}  // namespace
}  // namespace velmora::daemon
