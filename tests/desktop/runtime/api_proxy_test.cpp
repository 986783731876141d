/*
 * Drives call_api and api_target against a scripted in-memory server, so no socket is opened. Each
 * fixture test queues a reply in the script, makes a call that flattens the result to one string,
 * then inspects the recorded requests or the Runtime's shared state: the sign-in token, the
 * session tokens and the ETag cache. That state carries over from call to call within a test, so
 * later expectations depend on earlier replies, and request indexes count from the test's first
 * request.
 */
#include "desktop/runtime/api_proxy.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace velmora::desktop::runtime {
namespace {

// A server that answers from a script and records what it was sent.
struct ScriptedServer {
    // Replies are consumed front to back, one per request, so they must be queued in the order of
    // the calls.
    std::deque<Result<ApiReply>> replies;
    std::vector<ApiRequest> seen;
    // The returned function keeps a pointer to this object, so the ScriptedServer must outlive
    // every transport taken from it.
    ApiTransport transport() {
        return [this](const ApiRequest& r) -> Result<ApiReply> {
            // The request is recorded before the script is checked, so even a request that finds
            // no reply shows up in the record. An empty script gives an ordinary error, whose text
            // then fails the caller's comparison.
            seen.push_back(r);
            if (replies.empty()) return fail("no scripted reply");
            auto reply = std::move(replies.front());
            replies.pop_front();
            return reply;
        };
    }
    // Gives the first header with exactly this name, case included. A missing header is nullopt,
    // while an index with no request throws from at(), so a request that was never sent is not
    // mistaken for a missing header.
    std::optional<std::string> header(std::size_t i, std::string_view name) const {
        for (const auto& [n, v] : seen.at(i).headers) {
            if (n == name) return v;
        }
        return std::nullopt;
    }
};

class ApiProxy : public ::testing::Test {
protected:
    void SetUp() override {
        *rt.server_url.lock() = "https://vm.example:8443";
        *rt.sign_in_token.lock() = SecretBytes(std::string_view("tok"));
    }
    // Folds both outcomes into one string: the reply's JSON text, or "error: " and the message. A
    // reply without content reads "null".
    std::string call(std::string_view method, std::string_view path, std::optional<json::Value> body = std::nullopt) {
        auto r = call_api(rt, server.transport(), method, path, body);
        return r ? json::to_text(*r) : "error: " + r.error().message();
    }
    Runtime rt;
    ScriptedServer server;
};

TEST(ApiTargets, AdmitOnlyTheApiPathsAsTheServerWillSeeThem) {
    const std::string_view s = "https://vm.example";
    // The expected column holds either the admitted target or the error text; the loop below
    // compares whichever api_target gives. The admitted target is the path with its query, without
    // the origin, and escapes stay as written: "/v1/%252e%252e/admin" decodes once to the
    // harmless-looking text "%2e%2e" and passes unchanged.
    struct Case {
        std::string_view path, expected;
    } cases[] = {
        {"/v1/me", "/v1/me"},
        {"/v1/devices?page=2&q=a%20b", "/v1/devices?page=2&q=a%20b"},
        {"/auth/config", "/auth/config"},
        {"/auth/config/x", "Unsupported API path"},
        {"/v1", "Unsupported API path"},
        {"v1/me", "Unsupported API path"},
        {"/other", "Unsupported API path"},
        {"/v1/../admin", "Invalid API path"},
        {"/v1/a\\b", "Invalid API path"},
        {"/v1/%2e%2e/admin", "Invalid API path"},
        {"/v1/%2E%2E/%2e%2e/x", "Invalid API path"},
        {"/v1/%2e/me", "Invalid API path"},
        {"/v1/./me", "Invalid API path"},
        // Segments that a server decodes into ".." or a backslash, or whose ";" parameter it drops.
        {"/v1/%2e%2e;/admin", "Invalid API path"},
        {"/v1/%2e%2e%5cadmin", "Invalid API path"},
        {"/v1/%2E%2E%5Cadmin", "Invalid API path"},
        {"/v1/x%5cy", "Invalid API path"},
        {"/v1/..;/admin", "Invalid API path"},
        {"/v1/a%2e%2eb", "Invalid API path"},
        {"/v1/x;jsessionid=1/me", "Invalid API path"},
        {"/v1/x%3b/me", "Invalid API path"},
        {"/v1/%2e%2e%2fadmin", "Invalid API path"},
        {"/v1/x/%2e%2e%2f%2e%2e%2fmetrics", "Invalid API path"},
        {"/v1/%252e%252e/admin", "/v1/%252e%252e/admin"},
        {"/v1/a.b/c", "/v1/a.b/c"},
        {"//evil.example/v1/x", "Unsupported API path"},
        {"/v1//evil.example", "/v1//evil.example"},
        // An id encoded as one segment stays one.
        {"/v1/remote/sessions/a%2Fb/end", "/v1/remote/sessions/a%2Fb/end"},
        {"/v1/remote/sessions/a%3Fb%23c/end", "/v1/remote/sessions/a%3Fb%23c/end"},
    };
    for (const Case& c : cases) {
        auto t = api_target(s, c.path);
        EXPECT_EQ(t ? *t : t.error().message(), c.expected) << c.path;
    }
    // The path is a valid one here, so the refusal can only come from the server's scheme.
    EXPECT_EQ(api_target("http://vm.example", "/v1/me").error().message(), "HTTPS required (HTTP loopback is debug-only)");
}

TEST_F(ApiProxy, SendsTheProductHeaderAndTheSignInAndReadsTheReply) {
    server.replies.push_back(ApiReply{200, std::nullopt, R"({"name":"tech"})"});
    EXPECT_EQ(call("GET", "/v1/me"), R"({"name":"tech"})");
    ASSERT_EQ(server.seen.size(), 1u);
    EXPECT_EQ(server.seen[0].url, "https://vm.example:8443/v1/me");
    EXPECT_EQ(server.header(0, "X-Tarnis"), "1");
    EXPECT_EQ(server.header(0, "Authorization"), "Bearer tok");
    EXPECT_EQ(server.seen[0].timeout, std::chrono::seconds(15));

    // An empty 204 is a success that reads as JSON null. This request is given 150 seconds,
    // against 15 for the GET above.
    server.replies.push_back(ApiReply{204, std::nullopt, ""});
    EXPECT_EQ(call("POST", "/v1/remote/sessions/s1/summary", json::Value(json::Object{})), "null");
    EXPECT_EQ(server.seen[1].timeout, std::chrono::seconds(150));
    EXPECT_EQ(server.seen[1].body, "{}");
    EXPECT_EQ(server.header(1, "Content-Type"), "application/json");

    // A 200 whose body does not parse is still an error for the caller.
    server.replies.push_back(ApiReply{200, std::nullopt, "not json"});
    EXPECT_TRUE(call("GET", "/v1/x").starts_with("error: "));
    // The script is empty at this point, so a request that got as far as the transport would read
    // "no scripted reply". The expected text shows the method is refused before anything is sent.
    EXPECT_EQ(call("BAD METHOD", "/v1/x"), "error: Invalid HTTP method");
    // A transport failure comes back with its own text, without the API_ERROR prefix that marks an
    // answer from the server.
    server.replies.push_back(fail("connection refused"));
    EXPECT_EQ(call("GET", "/v1/x"), "error: connection refused");
}

TEST_F(ApiProxy, FailuresCarryTheTextsTheFrontEndReads) {
    // The message member of a JSON error body becomes the detail. With an empty body the status
    // line's text takes its place, as the next case shows.
    server.replies.push_back(ApiReply{500, std::nullopt, R"({"message":"database is down"})"});
    EXPECT_EQ(call("GET", "/v1/x"), "error: API_ERROR:500:database is down");
    server.replies.push_back(ApiReply{500, std::nullopt, ""});
    EXPECT_EQ(call("GET", "/v1/x"), "error: API_ERROR:500:Server returned 500 Internal Server Error");
    // Nothing is cached for this path, so a 304 has no stored body to stand for and is reported as
    // a failure.
    server.replies.push_back(ApiReply{304, std::nullopt, ""});
    EXPECT_EQ(call("GET", "/v1/x"), "error: API_ERROR:304:Server returned 304 Not Modified");
    // One byte over the limit. The body is all spaces and would not parse either, so the expected
    // text also shows that the size is checked before the JSON is read.
    server.replies.push_back(ApiReply{ApiReply{200, std::nullopt, std::string(kMaxApiBody + 1, ' ')}});
    EXPECT_EQ(call("GET", "/v1/x"), "error: The server's reply is too large");

    // A 401 to the current sign-in signs the Viewer out.
    rt.etag_cache.lock()->emplace("/v1/y", EtagEntry{"e", "{}"});
    server.replies.push_back(ApiReply{401, std::nullopt, ""});
    EXPECT_EQ(call("GET", "/v1/x"), "error: " + std::string(kAuthRequired));
    EXPECT_TRUE(rt.sign_in_token.lock()->empty());
    // The entry belonged to /v1/y while the refused request was for /v1/x: the whole cache goes,
    // not just the entry of the refused path.
    EXPECT_TRUE(rt.etag_cache.lock()->empty());
    // Without a token a 401 is an ordinary error.
    server.replies.push_back(ApiReply{401, std::nullopt, ""});
    // The sign-in was emptied by the 401 before, so this request carries no Authorization header
    // and its 401 gets the ordinary API_ERROR text.
    EXPECT_EQ(call("GET", "/v1/x"), "error: API_ERROR:401:Server returned 401 Unauthorized");
    EXPECT_FALSE(server.header(server.seen.size() - 1, "Authorization"));
}

TEST_F(ApiProxy, ASignInMadeMeanwhileIsNotDroppedByAnOlderRequestsRefusal) {
    // Replaces the sign-in while the request is under way: it went out with "tok" and the refusal
    // arrives when "newer" is current. The transport takes the token's lock itself, so call_api
    // must not hold that lock across the request.
    ApiTransport transport = [this](const ApiRequest&) -> Result<ApiReply> {
        *rt.sign_in_token.lock() = SecretBytes(std::string_view("newer"));
        return ApiReply{401, std::nullopt, ""};
    };
    auto r = call_api(rt, transport, "GET", "/v1/me", std::nullopt);
    // The caller is still told to sign in, but only the token that was refused may be cleared.
    EXPECT_EQ(r.error().message(), kAuthRequired);
    EXPECT_EQ(rt.sign_in_token.lock()->view(), "newer");
}

TEST_F(ApiProxy, SessionPathsUseTheirOwnTokenAndAreNeverCached) {
    rt.session_tokens.lock()->emplace("s1", SecretBytes(std::string_view("session-token")));
    // The reply has a usable ETag, so the empty cache below is due to the path and not to a
    // missing tag.
    server.replies.push_back(ApiReply{200, "\"e1\"", "{}"});
    EXPECT_EQ(call("GET", "/v1/remote/sessions/s1/events"), "{}");
    EXPECT_EQ(server.header(0, "Authorization"), "Bearer session-token");
    EXPECT_TRUE(rt.etag_cache.lock()->empty());
    server.replies.push_back(ApiReply{401, std::nullopt, ""});
    EXPECT_EQ(call("GET", "/v1/remote/sessions/s1"), "error: " + std::string(kSessionAccessEnded));
    // A refused session token ends access to that session only; the user's sign-in stays.
    EXPECT_EQ(rt.sign_in_token.lock()->view(), "tok");
    // The empty id and an unknown one use the sign-in.
    server.replies.push_back(ApiReply{200, std::nullopt, "{}"});
    call("GET", "/v1/remote/sessions/");
    EXPECT_EQ(server.header(2, "Authorization"), "Bearer tok");
    EXPECT_FALSE(session_access_token(rt, "/v1/remote/sessions/s2/x"));
}

TEST_F(ApiProxy, GetRepliesAreCachedByEtagWithinTheLimit) {
    server.replies.push_back(ApiReply{200, "\"v1\"", R"({"n":1})"});
    EXPECT_EQ(call("GET", "/v1/list?a=1"), R"({"n":1})");
    // The 304 has no body, so the JSON returned for it must come from the entry the first reply
    // stored.
    server.replies.push_back(ApiReply{304, std::nullopt, ""});
    EXPECT_EQ(call("GET", "/v1/list?a=1"), R"({"n":1})");
    EXPECT_EQ(server.header(1, "If-None-Match"), "\"v1\"");
    // Another query is another entry.
    server.replies.push_back(ApiReply{200, std::nullopt, R"({"n":2})"});
    call("GET", "/v1/list?a=2");
    EXPECT_FALSE(server.header(2, "If-None-Match"));
    // A 2xx without an ETag removes the entry.
    server.replies.push_back(ApiReply{200, std::nullopt, R"({"n":3})"});
    call("GET", "/v1/list?a=1");
    EXPECT_FALSE(rt.etag_cache.lock()->contains("/v1/list?a=1"));
    // An ETag that is not visible ASCII is not kept.
    server.replies.push_back(ApiReply{200, "bad\x01", "{}"});
    call("GET", "/v1/ctl");
    EXPECT_FALSE(rt.etag_cache.lock()->contains("/v1/ctl"));

    // The cache is empty again here: the a=1 entry was removed and neither a=2 nor /v1/ctl was
    // stored. These 64 entries, p0 to p63, therefore fill it exactly to its limit.
    for (int i = 0; i < 64; ++i) rt.etag_cache.lock()->emplace("/v1/p" + std::to_string(i), EtagEntry{"e", "{}"});
    server.replies.push_back(ApiReply{200, "\"new\"", "{}"});
    call("GET", "/v1/not-cached");
    // A new path is turned away when the cache is full; no older entry is evicted for it.
    EXPECT_FALSE(rt.etag_cache.lock()->contains("/v1/not-cached"));
    server.replies.push_back(ApiReply{200, "\"fresh\"", R"({"fresh":true})"});
    // The path p3 already has an entry, so its replacement does not raise the count and is allowed
    // at the limit.
    call("GET", "/v1/p3");
    EXPECT_EQ(rt.etag_cache.lock()->at("/v1/p3").etag, "\"fresh\"");
}

}  // namespace
}  // namespace velmora::desktop::runtime
