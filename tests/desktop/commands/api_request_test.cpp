// The api_request command above the proxy: which server calls a session window may make,
// and the end of a sign-in, whose token the program keeps and the page never sees.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "desktop/commands/shell_commands.hpp"
#include "desktop/runtime/sign_in_storage.hpp"
#include "engine/json/value.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRefused = "Use the main Velmora window for this";
const std::string kSession = "0123456789abcdef0123456789ABCDEF";

// Puts the command behind a dispatcher with a scripted server: `sent` lists each request that got
// as far as the server as "METHOD target", and `answer` is the body of its reply, with status 200.
// A test can therefore tell a refusal made before sending from one made afterwards.
class ApiRequest : public ::testing::Test {
protected:
    void SetUp() override {
        *rt.server_url.lock() = "https://velmora.test";
        *rt.saved_sign_in.lock() = saved.string();
        // The services hold plain pointers to rt and keys, which are declared before the services
        // and the dispatcher and so outlive both.
        services.runtime = &rt;
        services.keys = &keys;
        services.api = [this](const runtime::ApiRequest& r) -> Result<runtime::ApiReply> {
            sent.push_back(r.method + " " + r.target);
            return runtime::ApiReply{200, std::nullopt, answer};
        };
        install_shell_commands(dispatcher, services);
    }

    // The channel writes into the local `out` by reference, so the answer has to arrive before
    // this returns; it does because the dispatcher runs its work at once. If nothing answers, the
    // text "not answered" remains. The payload must be valid JSON, as the parsed result is used
    // without a check.
    Reply call(std::string_view payload, std::string window = "main") {
        Reply out = Reply::fail("not answered");
        auto ch = std::make_shared<AnswerChannel>([&out](Reply r) { out = std::move(r); });
        EXPECT_TRUE(dispatcher.invoke_handler(Call{"api_request", std::move(window), *json::read<json::Value>(payload), ch}));
        return out;
    }
    Reply request(std::string window, std::string method, std::string path) {
        json::Value args = json::Object{};
        args["method"] = method;
        args["path"] = path;
        return call(json::to_text(args), std::move(window));
    }

    test::TempDir dir;
    // Only a path: neither the file nor its folder exists until a test or the save makes it.
    fs::path saved = dir / "velmora" / "viewer.dpapi";
    test::MemoryKeyStore keys;
    runtime::Runtime rt;
    ShellServices services;
    // Runs each piece of work on the calling thread, which `call` depends on.
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
    std::vector<std::string> sent;
    std::string answer = "{}";
};

// The main window may send what it likes here, while a session window is held to a few pairs of
// method and path under the id in its own label. The label "session-<id>-screen-3" stands for the
// same <id> as "session-<id>".
TEST_F(ApiRequest, SessionWindowsMayOnlyAskAboutTheirOwnSession) {
    const std::string own = "/v1/remote/sessions/" + kSession;
    const std::string window = "session-" + kSession;
    struct Case {
        std::string window, method, path;
        bool allowed;
    };
    // The refused rows mostly differ from an allowed one in a single point: "post" shows that
    // methods compare exactly, "ab_12", "ab/12" and the empty id show the limits of an action id,
    // and "?x=1" shows that a query is not ignored.
    const Case cases[] = {
        {"main", "PUT", "/v1/remote/hosts/h1/rename", true},
        {window, "POST", own + "/summary", true},
        {window, "POST", own + "/quality", true},
        {window, "POST", own + "/actions", true},
        {window, "GET", own + "/actions/ab-12", true},
        {window + "-screen-3", "POST", own + "/summary", true},
        {window + "-screen-15", "GET", own + "/actions/x", true},
        {window, "PUT", own + "/summary", false},
        {window, "post", own + "/summary", false},
        {window, "GET", own + "/notes", false},
        {window, "GET", own + "/actions/", false},
        {window, "GET", own + "/actions/ab_12", false},
        {window, "GET", own + "/actions/ab/12", false},
        {window, "POST", own + "/summary?x=1", false},
        {window, "POST", "/v1/remote/sessions/ffffffffffffffffffffffffffffffff/summary", false},
        {window, "GET", "/v1/me", false},
        // Screen 16 is no screen window: the whole rest of the label is taken as the session id.
        {window + "-screen-16", "POST", own + "/summary", false},
        {"session-local-9", "POST", "/v1/remote/sessions/local-9/summary", true},
        {"chat-" + kSession, "POST", own + "/summary", false},
    };
    for (const Case& c : cases) {
        // Emptied for each case, so the counts below belong to this request alone.
        sent.clear();
        const Reply r = request(c.window, c.method, c.path);
        if (c.allowed) {
            EXPECT_EQ(r.kind, Reply::Kind::json) << c.window << " " << c.method << " " << c.path << ": " << r.error;
            EXPECT_EQ(sent.size(), 1u) << c.path;
        } else {
            EXPECT_EQ(r.error, kRefused) << c.window << " " << c.method << " " << c.path;
            // The right error is not enough: the request must also not have been sent.
            EXPECT_TRUE(sent.empty()) << c.path;
        }
    }
}

TEST_F(ApiRequest, APollAnsweredWithATokenSavesTheSignInAndHidesTheToken) {
    const std::string token(64, 'k');
    std::error_code ec;
    // The folder is needed first, since std::ofstream does not create one. The marker's stream
    // lives in a block of its own, so the file is closed before the command runs.
    fs::create_directories(saved.parent_path(), ec);
    { std::ofstream(runtime::signed_out_marker(saved)) << "signed out\n"; }

    answer = "{}";  // still pending: passed on, nothing saved
    EXPECT_EQ(call(R"({"method":"POST","path":"/v1/desktop/login/ab12/poll","body":{"secret":"s"}})").value,
              json::Value(json::Object{}));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_TRUE(rt.sign_in_token.lock()->empty());

    // The second poll gets a token. The reply passes on the rest of the body, here only "actor",
    // while the token goes to the saved file and to rt.sign_in_token.
    answer = R"({"actor":{"name":"Ada"},"token":")" + token + "\"}";
    const Reply r = call(R"({"method":"POST","path":"/v1/desktop/login/ab12/poll","body":{"secret":"s"}})");
    ASSERT_EQ(r.kind, Reply::Kind::json) << r.error;
    EXPECT_EQ(r.value, *json::read<json::Value>(R"({"actor":{"name":"Ada"}})"));
    EXPECT_TRUE(fs::exists(saved));
    // Saving a sign-in also removes the earlier sign-out's marker.
    EXPECT_FALSE(fs::exists(runtime::signed_out_marker(saved)));
    EXPECT_EQ(rt.sign_in_token.lock()->view(), token);

    // Other paths keep a token member: only a sign-in poll's is the program's.
    answer = R"({"token":"abc"})";
    EXPECT_EQ(call(R"({"method":"GET","path":"/v1/me"})").value, *json::read<json::Value>(answer));
    // The token "abc" from /v1/me reached the caller and did not replace the stored one.
    EXPECT_EQ(rt.sign_in_token.lock()->view(), token);
}

TEST_F(ApiRequest, ASignInThatCannotBeSavedIsNotTaken) {
    // The server's answer is a good sign-in in both halves; only the saving fails, first for want
    // of a path and then because of the key store. The token must not stay in memory either, or
    // the program would be signed in without a saved sign-in.
    answer = R"({"actor":{},"token":")" + std::string(64, 'k') + "\"}";
    *rt.saved_sign_in.lock() = std::nullopt;
    EXPECT_EQ(call(R"({"method":"POST","path":"/v1/desktop/login/ab12/poll"})").error, "Sign-in storage unavailable");
    EXPECT_TRUE(rt.sign_in_token.lock()->empty());

    *rt.saved_sign_in.lock() = saved.string();
    // With the path back, the key store is now the only obstacle. Its error text is not fixed
    // here; the reply just has to carry one.
    keys.failure = Error::platform("the key store is locked", EACCES);
    EXPECT_FALSE(call(R"({"method":"POST","path":"/v1/desktop/login/ab12/poll"})").error.empty());
    EXPECT_TRUE(rt.sign_in_token.lock()->empty());
    EXPECT_FALSE(fs::exists(saved));
}

}  // namespace
}  // namespace velmora::desktop
