// Signing in and out: the commands' own checks against scripted answers, then the whole road
// against the development server (the approval code, and Microsoft sign-in through the loopback
// listener), with the browser opener recorded and the test acting as the browser.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/commands/sign_in_commands.hpp"
#include "desktop/launch/sign_in_listener.hpp"
#include "desktop/runtime/sign_in_storage.hpp"
#include "engine/core/fd.hpp"
#include "engine/json/value.hpp"
#include "support/devserver.hpp"
#include "support/memory_key_store.hpp"
#include "support/process.hpp"
#include "tests/tools/https_client.hpp"
#include "support/async.hpp"

namespace velmora::desktop {
namespace {

namespace fs = std::filesystem;

// COMPUTERNAME for one test, put back afterwards.
class ScopedComputerName {
public:
    explicit ScopedComputerName(const char* value) {
        // The value is copied into a string at once, because the pointer from getenv may stop
        // being valid when the variable is changed.
        if (const char* old = std::getenv("COMPUTERNAME")) old_ = old;
        // A null pointer removes the variable, while an empty string sets it to nothing. The
        // device name test needs both cases.
        if (value != nullptr) ::setenv("COMPUTERNAME", value, 1);
        else ::unsetenv("COMPUTERNAME");
    }
    // An empty old_ means that the variable did not exist before, so it is removed again and not
    // left empty.
    ~ScopedComputerName() {
        if (old_) ::setenv("COMPUTERNAME", old_->c_str(), 1);
        else ::unsetenv("COMPUTERNAME");
    }

private:
    std::optional<std::string> old_;
};

// Drives the sign-in commands through the shell dispatcher with scripted server replies, a key
// store in memory and a saved sign-in path inside a temporary folder.
class SignInCommands : public ::testing::Test {
protected:
    void SetUp() override {
        *rt.server_url.lock() = "https://velmora.test";
        *rt.saved_sign_in.lock() = saved.string();
        services.runtime = &rt;
        services.keys = &keys;
        // The address is recorded first, so a test can check what would have opened even when
        // browser_fails is set. The error is built from ENOENT and its text reaches the reply.
        services.open_browser = [this](const std::string& url) -> Status {
            opened.push_back(url);
            if (browser_fails) return fail(Error::platform("No such file or directory", ENOENT));
            return {};
        };
        install_shell_commands(dispatcher, services);
    }
    // Answers each request with the next scripted reply, recording what was sent.
    void script(std::vector<runtime::ApiReply> replies) {
        // The position lives inside the callback, so a new script starts again at its first reply.
        // The sent list is not cleared, which is why tests look at its last entry.
        services.api = [this, replies = std::move(replies), at = std::size_t{0}](const runtime::ApiRequest& r) mutable
            -> Result<runtime::ApiReply> {
            // A request without a body leaves a trailing space, as in "GET /auth/config ".
            sent.push_back(r.method + " " + r.target + " " + r.body.value_or(""));
            // One request too many fails with a known text, so a test notices calls that it did
            // not script.
            if (at >= replies.size()) return fail("no reply scripted");
            return replies[at++];
        };
    }
    // The dispatcher works inline, so the reply is in out before this returns; otherwise the "not
    // answered" failure remains.
    Reply call(std::string command, std::string payload = "{}", std::string window = "main") {
        Reply out = Reply::fail("not answered");
        auto ch = std::make_shared<AnswerChannel>([&out](Reply r) { out = std::move(r); });
        EXPECT_TRUE(dispatcher.invoke_handler(Call{std::move(command), std::move(window), *json::read<json::Value>(payload), ch}));
        return out;
    }

    test::TempDir dir;
    fs::path saved = dir / "velmora" / "viewer.dpapi";
    test::MemoryKeyStore keys;
    runtime::Runtime rt;
    ShellServices services;
    Dispatcher dispatcher{[](std::function<void()> f) { f(); }};
    std::vector<std::string> sent, opened;
    bool browser_fails = false;
};

TEST_F(SignInCommands, ALoginAnswerNeedsATextIdAndMicrosoftSignInSixtyFourHexDigits) {
    // Sixty-three letters and a capital F make 64 digits, so the accepted row also shows that
    // upper case passes. The rows near it have 63 digits, 65 digits, and 64 characters ending in
    // g.
    const std::string hex64 = std::string(63, 'a') + "F";
    struct Row {
        std::string id_json;
        std::string approval_error, microsoft_error;
    };
    const std::vector<Row> rows = {
        {"\"abc\"", "", std::string(kInvalidLoginId)},
        {"\"" + hex64 + "\"", "", ""},
        {"\"" + hex64.substr(1) + "\"", "", std::string(kInvalidLoginId)},
        {"\"" + hex64 + "0\"", "", std::string(kInvalidLoginId)},
        {"\"" + hex64.substr(1) + "g\"", "", std::string(kInvalidLoginId)},
        {"5", std::string(kMissingLoginId), std::string(kMissingLoginId)},
        {"null", std::string(kMissingLoginId), std::string(kMissingLoginId)},
    };
    for (const Row& row : rows) {
        // The id is inserted as raw JSON, which lets the last rows carry a number and a null in
        // place of text.
        const std::string answer = R"({"approvalCode":"AB-12","id":)" + row.id_json + "}";
        script({{200, std::nullopt, answer}});
        opened.clear();
        Reply r = call("begin_login");
        // The approval road takes any text as an id, even "abc". A missing or non-text id fails on
        // both roads.
        EXPECT_EQ(r.error, row.approval_error) << row.id_json;
        if (row.approval_error.empty()) {
            EXPECT_EQ(r.value, *json::read<json::Value>(answer));  // handed on whole
            ASSERT_EQ(opened.size(), 1u);
            EXPECT_EQ(opened[0], "https://velmora.test/?approve=" + *r.value.find("id")->as_string());
        }
        // Microsoft sign-in makes two requests, first the server's configuration and then the
        // login, so two replies are scripted in that order.
        script({{200, std::nullopt, R"({"microsoft":true})"}, {200, std::nullopt, answer}});
        opened.clear();
        r = call("begin_microsoft_login");
        EXPECT_EQ(r.error, row.microsoft_error) << row.id_json;
        // No listener here: the page is opened without a port, for the sign-in link to finish it.
        if (row.microsoft_error.empty()) {
            EXPECT_EQ(opened, std::vector<std::string>{"https://velmora.test/auth/microsoft/viewer?login=" + hex64});
        } else {
            // A bad id is caught before the browser opens, so the user is not sent to a page that
            // cannot finish.
            EXPECT_TRUE(opened.empty());
        }
    }
    // The last row used up both of its replies, so this request finds none left.
    EXPECT_EQ(call("begin_login").error, "no reply scripted");  // the call's own error, unchanged
}

TEST_F(SignInCommands, MicrosoftSignInNeedsTheServerToOfferIt) {
    // Just the boolean true counts as an offer. The text "true", a missing field, false, and
    // answers that are not objects are all refused with the same message.
    for (const char* config : {R"({"microsoft":"true"})", "{}", R"({"microsoft":false})", "[]", "null"}) {
        script({{200, std::nullopt, config}});
        EXPECT_EQ(call("begin_microsoft_login").error, kNoMicrosoftSignIn) << config;
        // The last request is still the one for the configuration, so no login was created at the
        // server.
        EXPECT_EQ(sent.back(), "GET /auth/config ");
    }
}

TEST_F(SignInCommands, TheBodyNamesTheDeviceAndTheVersionAndMarksMicrosoftSignIn) {
    const std::string answer = R"({"id":")" + std::string(64, 'c') + "\"}";
    {
        ScopedComputerName name(nullptr);
        script({{200, std::nullopt, answer}});
        ASSERT_EQ(call("begin_login").error, "");
        // With no computer name set, a fixed name is sent. The approval road leaves out the sso
        // field.
        EXPECT_EQ(sent.back(), R"(POST /v1/desktop/login {"clientVersion":"0.49.4","deviceName":"Windows Viewer"})");
    }
    {
        ScopedComputerName name("");
        script({{200, std::nullopt, R"({"microsoft":true})"}, {200, std::nullopt, answer}});
        ASSERT_EQ(call("begin_microsoft_login").error, "");
        // A name that is set but empty is sent as it is; the fixed name replaces a missing
        // variable only.
        EXPECT_EQ(sent.back(), R"(POST /v1/desktop/login {"clientVersion":"0.49.4","deviceName":"","sso":true})");
    }
    {
        ScopedComputerName name("DESK-7");
        // Pretends that a listener was started on port 4711, which must then appear in the opened
        // address.
        services.start_sign_in_listener = [](const std::string&, const std::string&) -> Result<std::uint16_t> {
            return std::uint16_t{4711};
        };
        browser_fails = true;
        script({{200, std::nullopt, R"({"microsoft":true})"}, {200, std::nullopt, answer}});
        // The login was created and the listener started before the browser failed; the command
        // still reports the opener's error.
        EXPECT_EQ(call("begin_microsoft_login").error, "No such file or directory");
        EXPECT_EQ(opened.back(), "https://velmora.test/auth/microsoft/viewer?login=" + std::string(64, 'c') + "&port=4711");
        EXPECT_EQ(sent.back(), R"(POST /v1/desktop/login {"clientVersion":"0.49.4","deviceName":"DESK-7","sso":true})");
    }
}

TEST_F(SignInCommands, SignOutReportsTheRevocationAndWhatBecameOfTheSavedSignIn) {
    *rt.sign_in_token.lock() = SecretBytes(std::string(64, 't'));
    script({{503, std::nullopt, R"({"message":"down"})"}});
    // Nothing saved: removed, and the marker is left for the next start.
    EXPECT_EQ(call("sign_out").value, *json::read<json::Value>(R"({"revoked":false,"stored":"removed"})"));
    EXPECT_TRUE(rt.sign_in_token.lock()->empty());
    EXPECT_TRUE(fs::exists(runtime::signed_out_marker(saved)));

    // A saved sign-in that cannot be deleted (here a folder with something in it) is blocked by the marker.
    fs::remove(runtime::signed_out_marker(saved));
    // Makes the saved path a folder with a folder inside, which an ordinary delete refuses to
    // remove.
    fs::create_directories(saved / "inside");
    script({{200, std::nullopt, "{}"}});
    // Revocation and storage are independent: here the server agreed while the saved entry could
    // not be deleted, the reverse of the case above.
    EXPECT_EQ(call("sign_out").value, *json::read<json::Value>(R"({"revoked":true,"stored":"blocked"})"));
    EXPECT_EQ(sent.back(), "POST /v1/identity/logout {}");
    EXPECT_TRUE(fs::exists(runtime::signed_out_marker(saved)));
}

TEST_F(SignInCommands, NextConnectHandsTheWaitingHostIdOverOnce) {
    EXPECT_EQ(call("next_connect").value, json::Value());
    *rt.connects.lock() = std::string(32, 'a');
    // Reading takes the id out of the Runtime, so a second page asking gets null and does not
    // connect again.
    EXPECT_EQ(call("next_connect").value, json::Value(std::string(32, 'a')));
    EXPECT_EQ(call("next_connect").value, json::Value());
}

// A GET of the loopback listener as the browser sends it after the server's redirect.
std::string browser_get(const std::string& url) {
    const std::string prefix = "http://127.0.0.1:";
    if (!url.starts_with(prefix)) return "not a loopback address: " + url;
    const std::size_t slash = url.find('/', prefix.size());
    const std::string port = url.substr(prefix.size(), slash - prefix.size());
    // Fd owns the socket and closes it on each of the returns below.
    Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return "refused";
    const std::string request = "GET " + url.substr(slash) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
    (void)!::send(fd.get(), request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    // Reads until the other end closes or an error comes, so the listener has to close the
    // connection after its reply for this to finish.
    for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) reply.append(buffer, static_cast<std::size_t>(n));
    return reply;
}

// Repeats the sign-in with real parts: a development server, the https transport and the loopback
// listener. The base fixture's saved path, key store and recorded browser stay in use.
class SignInAgainstTheServer : public SignInCommands {
protected:
    void SetUp() override {
        // The base points the Runtime at a made-up server, so its setup has to run before the real
        // origin is stored.
        SignInCommands::SetUp();
        *rt.server_url.lock() = server->origin();
        services.api = runtime::https_transport();
        // The callback gives the command the port that the listener chose. A link that comes in is
        // added under the mutex, and the waiting test is woken.
        services.start_sign_in_listener = [this](const std::string& s, const std::string& login) {
            return listener.start(s, login, [this](const launch::SignInLink& link) {
                std::lock_guard lock(mutex);
                delivered.push_back(link);
                changed.notify_all();
            });
        };
    }
    testing::HttpAnswer browser(boost::beast::http::verb method, const std::string& url) {
        // The url must begin with the server's origin, which is cut off here to leave the path and
        // query.
        const std::string target = url.substr(server->origin().size());
        auto a = runtime.run(testing::https_request(server->origin(), method, target));
        // Throwing ends the test. A fatal assertion cannot be used in a function that returns a
        // value.
        if (!a) throw std::runtime_error(a.error().chain());
        return *a;
    }
    // Asks for the state of a login as the page does, through api_request, so that the command
    // gets the chance to keep the token back from the answer.
    Reply poll(const json::Value& login, const std::string& handoff = "") {
        json::Value body = json::Object{{"secret", *login.find("secret")->as_string()}};
        // The code from the Microsoft road is added when there is one; the approval road polls
        // with the secret alone.
        if (!handoff.empty()) body["handoff"] = handoff;
        json::Value args = json::Object{{"method", "POST"},
                                        {"path", "/v1/desktop/login/" + *login.find("id")->as_string() + "/poll"},
                                        {"body", body}};
        return call("api_request", json::to_text(args));
    }
    // Signed in: the sealed file written, the marker gone, the token the Runtime's and in no answer.
    void expect_signed_in(const Reply& finished) {
        ASSERT_EQ(finished.kind, Reply::Kind::json) << finished.error;
        // The page learns who signed in but gets no token; the next request for /v1/me shows that
        // the Runtime uses it on its own.
        EXPECT_EQ(finished.value.find("token"), nullptr);
        EXPECT_NE(finished.value.find("actor"), nullptr);
        EXPECT_TRUE(fs::exists(saved));
        EXPECT_FALSE(fs::exists(runtime::signed_out_marker(saved)));
        EXPECT_EQ(rt.sign_in_token.lock()->size(), 64u);
        const Reply me = call("api_request", R"({"method":"GET","path":"/v1/me"})");
        EXPECT_EQ(me.kind, Reply::Kind::json) << me.error;
        // A later start restores it.
        runtime::Runtime next;
        *next.saved_sign_in.lock() = saved.string();
        // The same key store is needed to open the saved file. Nothing else is shared with the
        // first Runtime.
        EXPECT_TRUE(runtime::restore_sign_in(next, keys));
        EXPECT_EQ(next.sign_in_token.lock()->view(), rt.sign_in_token.lock()->view());
        // The new Runtime was not told the server, so its address must have come back with the
        // saved sign-in.
        EXPECT_EQ(*next.server_url.lock(), server->origin());
    }

    // Created while the fixture is built, so the origin is already known when SetUp asks for it.
    std::unique_ptr<devserver::DevServer> server = testing::start_devserver(testing::with_hooks());
    testing::Runtime runtime;
    launch::SignInListener listener;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<launch::SignInLink> delivered;
};

TEST_F(SignInAgainstTheServer, WithAnApprovalCodeThenSignedOut) {
    { std::ofstream(runtime::signed_out_marker(saved)) << "signed out\n"; }
    const Reply begun = call("begin_login");
    ASSERT_EQ(begun.kind, Reply::Kind::json) << begun.error;
    const std::string id = *begun.value.find("id")->as_string();
    ASSERT_EQ(opened, std::vector<std::string>{server->origin() + "/?approve=" + id});
    // Polling before the approval is allowed and uses nothing up: the same login is polled again
    // below and then finishes.
    EXPECT_EQ(*poll(begun.value).value.find("status")->as_string(), "pending");

    // The technician approves on the page the Viewer opened.
    const auto page = browser(boost::beast::http::verb::get, opened[0]);
    ASSERT_EQ(page.status, 200u);
    // The page shows the approval code that the Viewer also received, so the technician can
    // compare the two.
    EXPECT_NE(page.body.find(*begun.value.find("approvalCode")->as_string()), std::string::npos);
    ASSERT_EQ(browser(boost::beast::http::verb::post, server->origin() + "/auth/approve/" + id).status, 200u);
    expect_signed_in(poll(begun.value));

    // Copied before signing out, because that empties the Runtime's token and the old one is
    // needed to ask the server about it.
    const std::string token(rt.sign_in_token.lock()->view());
    EXPECT_EQ(call("sign_out").value, *json::read<json::Value>(R"({"revoked":true,"stored":"removed"})"));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_TRUE(fs::exists(runtime::signed_out_marker(saved)));
    // Revoked at the server too.
    auto me = runtime.run(testing::https_request(server->origin(), boost::beast::http::verb::get, "/v1/me", "",
                                                 {{"x-tarnis", "1"}, {"authorization", "Bearer " + token}}));
    ASSERT_TRUE(me);
    // The old token is sent by hand, past the Runtime, to show that the server itself refuses it.
    EXPECT_EQ(me->status, 401u);
    runtime::Runtime next;
    *next.saved_sign_in.lock() = saved.string();
    // With the saved file gone, a later start finds nothing to restore.
    EXPECT_FALSE(runtime::restore_sign_in(next, keys));
}

TEST_F(SignInAgainstTheServer, WithMicrosoftThroughTheLoopbackListener) {
    const Reply begun = call("begin_microsoft_login");
    ASSERT_EQ(begun.kind, Reply::Kind::json) << begun.error;
    const std::string id = *begun.value.find("id")->as_string();
    ASSERT_EQ(opened.size(), 1u);
    // The port is chosen at run time, so just the part before it can be compared.
    ASSERT_TRUE(opened[0].starts_with(server->origin() + "/auth/microsoft/viewer?login=" + id + "&port=")) << opened[0];
    // The browser follows the server's page back to the listener.
    const auto page = browser(boost::beast::http::verb::get, opened[0]);
    // The redirect is not followed by the https client; its location is handed to browser_get,
    // which speaks plain http to the listener.
    ASSERT_EQ(page.status, 302u);
    EXPECT_EQ(browser_get(page.location), launch::callback_reply(true));
    {
        std::unique_lock lock(mutex);
        // The link may be delivered after the browser has its reply, so the test waits up to 15
        // seconds. The condition is checked first, so a delivery that came earlier is not missed.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(15), [&] { return !delivered.empty(); }));
    }
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].server, server->origin());
    // The link names the server and the login it belongs to, which ties the code to the login that
    // this test began.
    EXPECT_EQ(delivered[0].login, id);
    // The page adds the code to its next poll.
    expect_signed_in(poll(begun.value, delivered[0].code));
}

TEST_F(SignInAgainstTheServer, SignOutWithTheServerDownStillSignsOut) {
    *rt.sign_in_token.lock() = SecretBytes(std::string(64, 't'));
    // Opening a file for writing does not create its folder, so the folder has to exist before the
    // next step.
    fs::create_directories(saved.parent_path());
    { std::ofstream(saved) << "sealed"; }
    // The Runtime keeps its own copy of the origin from SetUp, so sign_out still has an address to
    // try and gets no answer from it.
    server.reset();
    // Being offline costs only the revocation: the saved file and the token in memory still go.
    EXPECT_EQ(call("sign_out").value, *json::read<json::Value>(R"({"revoked":false,"stored":"removed"})"));
    EXPECT_FALSE(fs::exists(saved));
    EXPECT_TRUE(rt.sign_in_token.lock()->empty());
}

}  // namespace
}  // namespace velmora::desktop
