/*
 * Checks the request helpers without a network: which download names and step-up links are
 * accepted, what host_post sends and how it classes failures, and how end_server_session builds
 * its path and drops the session's token. Transports here are lambdas that record each request and
 * answer at once, so a test can tell a refusal by the server from a request that was never sent.
 */
#include "desktop/runtime/host_requests.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace velmora::desktop::runtime {
namespace {

TEST(DownloadUrl, AcceptsOnlySafeNames) {
    const std::string_view s = "https://vm.example:8443";
    EXPECT_EQ(*download_url(s, "Velmora Setup.exe"), "https://vm.example:8443/downloads/Velmora%20Setup.exe");
    // 128 characters is the longest name accepted; the list below starts with 129.
    EXPECT_EQ(*download_url(s, std::string(128, 'a')), "https://vm.example:8443/downloads/" + std::string(128, 'a'));
    // A single dot passes the name check, and as a dot segment it vanishes when the URL is
    // resolved, leaving the bare directory.
    EXPECT_EQ(*download_url(s, "."), "https://vm.example:8443/downloads/");
    // Too long, empty, containing "..", either kind of slash, a non-ASCII byte, a query mark and a
    // percent sign: each gets the same text, so the caller cannot tell which rule was broken.
    for (std::string name : {std::string(129, 'a'), std::string(), std::string("a..b"), std::string("a/b"),
                             std::string("a\\b"), std::string("caf\xc3\xa9"), std::string("a?b"), std::string("%2e")}) {
        EXPECT_EQ(download_url(s, name).error().message(), "Unknown download") << name;
    }
    EXPECT_EQ(download_url("http://vm.example", "a").error().message(), "HTTPS required (HTTP loopback is debug-only)");
}

TEST(StepUpLinks, OnlyTheServersOwnLink) {
    const std::string_view s = "https://vm.example";
    EXPECT_TRUE(is_step_up_link(s, "https://vm.example/step-up?code=abc"));
    // Each entry departs from the accepted link in one respect, such as host, port, scheme, user
    // part, path, fragment, an extra parameter, or an empty or absent code.
    for (std::string_view bad : {"https://other.example/step-up?code=abc", "https://vm.example/step-up?code=abc&x=1",
                                 "https://vm.example/step-up?code=", "https://vm.example/step-up?code=abc#f",
                                 "https://vm.example/step-up/?code=abc", "https://u@vm.example/step-up?code=abc",
                                 "https://vm.example:444/step-up?code=abc", "http://vm.example/step-up?code=abc",
                                 "https://vm.example/step-up"}) {
        EXPECT_FALSE(is_step_up_link(s, bad)) << bad;
    }
}

TEST(HostPost, SendsOnlyTheHostsHeadersAndOnlyToAnHttpsOrigin) {
    std::vector<ApiRequest> sent;
    // One reply for each of the three requests that should be sent, in call order: 200, then 410,
    // then 503.
    std::deque<ApiReply> replies = {{200, std::nullopt, R"({"ok":1})"}, {410, std::nullopt, ""}, {503, std::nullopt, ""}};
    ApiTransport t = [&](const ApiRequest& r) -> Result<ApiReply> {
        sent.push_back(r);
        auto reply = replies.front();
        replies.pop_front();
        return reply;
    };
    HostConfig config{"https://vm.example", "tenant", "host-1", SecretBytes(std::string_view("secret"))};
    auto ok = host_post(config, t, "/v1/remote/hosts/host-1/heartbeat", json::Value(json::Object{}));
    ASSERT_TRUE(ok);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, "https://vm.example/v1/remote/hosts/host-1/heartbeat");
    std::vector<std::string> names;
    for (const auto& [n, v] : sent[0].headers) names.push_back(n);
    // The comparison covers the full list and its order, so any additional header, such as
    // Authorization, would fail it.
    EXPECT_EQ(names, (std::vector<std::string>{"X-Tenant-Id", "X-Host-Secret", "Content-Type"}));
    // A 410 is classed as Rejected and the 503 after it as Transient, the distinction a retrying
    // caller needs.
    EXPECT_EQ(retry::debug_text(host_post(config, t, "/v1/x", nullptr).error()), "Rejected(410)");
    EXPECT_EQ(retry::debug_text(host_post(config, t, "/v1/x", nullptr).error()),
              "Transient(Host server returned 503 Service Unavailable)");
    // A server text that is no HTTPS origin never receives the secret.
    for (std::string server : {"http://vm.example", "https://vm.example/path", "https://vm.example@evil.example"}) {
        config.server = server;
        EXPECT_FALSE(host_post(config, t, "/v1/x", nullptr)) << server;
    }
    // The count is unchanged from the three posts above, so the refused origins failed before the
    // transport was called.
    EXPECT_EQ(sent.size(), 3u);
}

TEST(EndServerSession, ForgetsTheTokenEvenWhenTheServerRefuses) {
    Runtime rt;
    rt.session_tokens.lock()->emplace("s1", SecretBytes(std::string_view("t1")));
    std::vector<ApiRequest> sent;
    ApiTransport t = [&](const ApiRequest& r) -> Result<ApiReply> {
        sent.push_back(r);
        // The server refuses the end, yet the token must be gone afterwards: forgetting it does
        // not depend on the reply.
        return ApiReply{401, std::nullopt, ""};
    };
    end_server_session(rt, t, "s1");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/v1/remote/sessions/s1/end");
    EXPECT_EQ(sent[0].body, "{}");
    EXPECT_TRUE(rt.session_tokens.lock()->empty());
}

TEST(EndServerSession, TheSessionIdReachesThePathAsOneSegment) {
    Runtime rt;
    // A target of nullopt means that no request may reach the transport for this id.
    struct Case {
        std::string id;
        std::optional<std::string> target;
    } cases[] = {
        {"a/b", "/v1/remote/sessions/a%2Fb/end"},
        {"..", std::nullopt},  // encoded, and still refused by the proxy's path rule
        {"x?y#z", "/v1/remote/sessions/x%3Fy%23z/end"},
        {"", std::nullopt},    // would name the collection: nothing is sent
    };
    for (const Case& c : cases) {
        // The token is stored under the raw id, not the encoded one, and must be removed under
        // that same key even for the ids that send nothing.
        rt.session_tokens.lock()->emplace(c.id, SecretBytes(std::string_view("t1")));
        std::vector<ApiRequest> sent;
        ApiTransport t = [&](const ApiRequest& r) -> Result<ApiReply> {
            sent.push_back(r);
            return ApiReply{204, std::nullopt, ""};
        };
        end_server_session(rt, t, c.id);
        if (c.target) {
            ASSERT_EQ(sent.size(), 1u) << c.id;
            EXPECT_EQ(sent[0].target, *c.target);
        } else {
            EXPECT_TRUE(sent.empty());
        }
        EXPECT_TRUE(rt.session_tokens.lock()->empty()) << c.id;
    }
}

}  // namespace
}  // namespace velmora::desktop::runtime
