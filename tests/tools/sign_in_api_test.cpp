// The development server's sign-in road over HTTPS: logins approved on the approval page or by a
// test hook, Microsoft sign-in through its hand-back page, the minted token accepted by the
// server's other routes until sign-out, and the refusals of anything the routes do not take.

#include <gtest/gtest.h>

#include "engine/core/hex.hpp"
#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

// The login, poll and /auth/config routes answer 400 without this header, as the refusal table
// below shows. The approval page, the Microsoft page and the test hooks are called without it.
const HeaderList kProduct = {{"x-tarnis", "1"}};
const std::string kLoginBody = R"({"deviceName":"PC-1","clientVersion":"0.49.4"})";
// The sso member makes the login a Microsoft one. Sending it as false is refused with 400, so an
// approval-code login is asked for by leaving it out.
const std::string kSsoBody = R"({"deviceName":"PC-1","clientVersion":"0.49.4","sso":true})";

// Takes its list by value, so the insertion changes a copy and kProduct stays as it is. The
// product header ends up in front of the headers given.
HeaderList product_and(HeaderList more) {
    more.insert(more.begin(), kProduct.begin(), kProduct.end());
    return more;
}

class SignInRoad : public ::testing::Test {
protected:
    // A body that is not JSON records a failure and gives a default value instead of ending the
    // test, since a helper that returns a value cannot use ASSERT.
    json::Value answer(const testing::HttpAnswer& a) {
        auto v = json::from_text<json::Value>(a.body);
        EXPECT_TRUE(v) << a.body;
        return v ? *v : json::Value();
    }
    // A missing member and one that is not a string both give an empty string, so tests check a
    // size or non-emptiness where the difference matters.
    std::string text(const json::Value& v, std::string_view key) {
        const json::Value* m = v.find(key);
        return m != nullptr && m->is_string() ? *m->as_string() : std::string();
    }
    json::Value begin(const std::string& body) {
        const auto a = client.call(http::verb::post, "/v1/desktop/login", body, kProduct);
        EXPECT_EQ(a.status, 200u) << a.body;
        return answer(a);
    }
    // The extra text goes in right after the secret's closing quote, so it has to start with a
    // comma and be a whole member. For example ,"handoff":"c" with the secret s makes
    // {"secret":"s","handoff":"c"}.
    testing::HttpAnswer poll(const json::Value& login, const std::string& extra = "") {
        return client.call(http::verb::post, "/v1/desktop/login/" + text(login, "id") + "/poll",
                           R"({"secret":")" + text(login, "secret") + "\"" + extra + "}", kProduct);
    }

    // Declared before the client because members are built in order and the client needs the
    // server's origin; on the way out the client goes first. GoogleTest builds a new fixture for
    // each test, so logins and tokens do not carry over. The hooks option provides the /v1/test
    // routes.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(SignInRoad, AnApprovedLoginGivesATokenThatWorksUntilSignOut) {
    const auto config = client.call(http::verb::get, "/auth/config", "", kProduct);
    EXPECT_EQ(config.status, 200u);
    EXPECT_EQ(config.body, R"({"commands":true,"localAuth":true,"microsoft":true})");

    const json::Value login = begin(kLoginBody);
    EXPECT_TRUE(hex::is_lower_hex(text(login, "id"), 64)) << text(login, "id");
    EXPECT_FALSE(text(login, "secret").empty());
    EXPECT_FALSE(text(login, "approvalCode").empty());
    EXPECT_TRUE(text(login, "expires").ends_with("Z"));
    // Asking early costs nothing: the login stays pending, and the same id and secret are polled
    // again after the approval.
    EXPECT_EQ(poll(login).body, R"({"status":"pending"})");

    // The approval page a person opens shows the code and a button that approves.
    const auto page = client.call(http::verb::get, "/?approve=" + text(login, "id"));
    EXPECT_EQ(page.status, 200u);
    EXPECT_TRUE(page.content_type.starts_with("text/html"));
    EXPECT_NE(page.body.find(text(login, "approvalCode")), std::string::npos);
    EXPECT_NE(page.body.find(">Approve</button>"), std::string::npos);
    EXPECT_EQ(client.call(http::verb::post, "/auth/approve/" + text(login, "id")).status, 200u);

    const auto done = poll(login);
    // Stops here on failure, because the lines below dereference the actor, which a pending or
    // refused answer need not have.
    ASSERT_EQ(done.status, 200u) << done.body;
    const json::Value signed_in = answer(done);
    const std::string token = text(signed_in, "token");
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(text(*signed_in.find("actor"), "tenantId"), "tenant-1");
    EXPECT_EQ(poll(login).status, 404u);  // a login finishes once

    const HeaderList bearer = product_and({{"authorization", "Bearer " + token}});
    EXPECT_EQ(client.call(http::verb::get, "/v1/me", "", bearer).status, 200u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/identity/logout", "{}", bearer).status, 200u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/me", "", bearer).status, 401u);
    // Signing out with a token that has already ended is itself a 401, not a repeated success.
    EXPECT_EQ(client.call(http::verb::post, "/v1/identity/logout", "{}", bearer).status, 401u);
}

TEST_F(SignInRoad, AMicrosoftSignInFinishesWithTheCodeItsPageHandsBack) {
    const json::Value login = begin(kSsoBody);
    const std::string id = text(login, "id");
    // The approval page is not for a Microsoft sign-in.
    EXPECT_EQ(client.call(http::verb::get, "/?approve=" + id).status, 404u);
    // The port names a listener on the user's own machine, and the answer redirects there with the
    // code in the query. Nothing has to listen on 4321, as the test reads the location and does
    // not follow it.
    const auto to_listener = client.call(http::verb::get, "/auth/microsoft/viewer?login=" + id + "&port=4321");
    ASSERT_EQ(to_listener.status, 302u);
    const std::string prefix = "http://127.0.0.1:4321/signin?login=" + id + "&code=";
    ASSERT_TRUE(to_listener.location.starts_with(prefix)) << to_listener.location;
    // Takes all that follows the prefix, so the check for 64 hex digits also shows that no further
    // parameter comes after the code.
    const std::string first_code = to_listener.location.substr(prefix.size());
    EXPECT_TRUE(hex::is_lower_hex(first_code, 64));

    // Without a port the page shows the sign-in link; only its newer code counts.
    const auto to_link = client.call(http::verb::get, "/auth/microsoft/viewer?login=" + id);
    ASSERT_EQ(to_link.status, 200u);
    // The search runs over the raw HTML, where the link's ampersands are written as &amp;. With
    // plain ones the link would not be found.
    const std::string link = "velmora://signin?login=" + id + "&amp;server=" + server->origin() + "&amp;code=";
    const std::size_t at = to_link.body.find(link);
    ASSERT_NE(at, std::string::npos) << to_link.body;
    // Cut by length, because the rest of the page follows the code here, unlike in the redirect's
    // location.
    const std::string code = to_link.body.substr(at + link.size(), 64);

    EXPECT_EQ(poll(login).body, R"({"status":"pending"})");
    // Opening the page a second time replaced the first code, so that one is refused. The refusal
    // must leave the login open, since the next poll finishes it with the newer code. A poll with
    // no code at all is merely pending.
    EXPECT_EQ(poll(login, R"(,"handoff":")" + first_code + "\"").status, 403u);
    const auto done = poll(login, R"(,"handoff":")" + code + "\"");
    ASSERT_EQ(done.status, 200u) << done.body;
    EXPECT_EQ(text(answer(done), "token").size(), 64u);
}

TEST_F(SignInRoad, DeniedAndRevokedByTheTestHooks) {
    const json::Value login = begin(kLoginBody);
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/logins/" + text(login, "id") + "/deny", "{}").status, 200u);
    const auto denied = poll(login);
    EXPECT_EQ(denied.status, 403u);
    // A wrong secret is answered with 403 too, so the message is what shows that this was the
    // denial.
    EXPECT_EQ(denied.body, R"({"message":"This sign-in was denied"})");

    const json::Value second = begin(kLoginBody);
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/logins/" + text(second, "id") + "/approve", "{}").status, 200u);
    const std::string token = text(answer(poll(second)), "token");
    ASSERT_EQ(token.size(), 64u);
    // The hook takes the token in its body and needs no sign-in. The effect matches a sign-out:
    // /v1/me then answers 401 for that token.
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/tokens/revoke", R"({"token":")" + token + "\"}").status, 200u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/me", "", product_and({{"authorization", "Bearer " + token}})).status, 401u);
}

TEST_F(SignInRoad, TheTestHookSignsAViewerInAsAColleagueUnderTheirOwnName) {
    // The colleague has to exist before an approval can name them; the unknown name in the list
    // below is refused.
    ASSERT_EQ(client.call(http::verb::post, "/v1/test/colleagues",
                          R"({"id":"colleague-1","name":"Second Technician","token":"colleague-token-0123456789"})")
                  .status,
              200u);
    const json::Value login = begin(kLoginBody);
    const std::string approve = "/v1/test/logins/" + text(login, "id") + "/approve";
    // In turn: a technician the server does not know, one that is not a string, a valid one beside
    // an extra member, and an unknown member alone. They all go to the same login, so the pending
    // check further down proves that no refused body approved it.
    for (const std::string& refused : {std::string(R"({"technician":"nobody"})"), std::string(R"({"technician":1})"),
                                       std::string(R"({"technician":"colleague-1","more":1})"), std::string(R"({"other":1})")})
        EXPECT_EQ(client.call(http::verb::post, approve, refused).status, 400u) << refused;
    // A denial takes no technician, not even one that an approval would accept.
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/logins/" + text(login, "id") + "/deny", R"({"technician":"colleague-1"})").status,
              400u);
    EXPECT_EQ(poll(login).body, R"({"status":"pending"})");

    EXPECT_EQ(client.call(http::verb::post, approve, R"({"technician":"colleague-1"})").status, 200u);
    const json::Value signed_in = answer(poll(login));
    // Compared as a whole object with both the poll's actor and the answer of /v1/me, so an added,
    // missing or changed member fails in either place.
    const json::Value colleague = json::Object{
        {"id", "colleague-1"}, {"isAdmin", false}, {"name", "Second Technician"}, {"tenantId", "tenant-1"}};
    EXPECT_EQ(*signed_in.find("actor"), colleague);
    const HeaderList bearer = product_and({{"authorization", "Bearer " + text(signed_in, "token")}});
    const auto me = client.call(http::verb::get, "/v1/me", "", bearer);
    EXPECT_EQ(me.status, 200u);
    EXPECT_EQ(answer(me), colleague);
    // The colleague's console lists the technician who runs the server's sessions, not themselves.
    const auto colleagues = client.call(http::verb::get, "/v1/identity/colleagues", "", bearer);
    EXPECT_EQ(answer(colleagues), json::Value(json::Array{json::Object{{"id", "technician"}, {"name", "Development Technician"}}}));
}

TEST_F(SignInRoad, AnythingElseIsRefusedWithAMessage) {
    // The table uses the id and secret of a real login, so a row is refused for its own fault and
    // not for a login that does not exist. The last check of the test relies on this login too.
    const json::Value login = begin(kLoginBody);
    const std::string poll_path = "/v1/desktop/login/" + text(login, "id") + "/poll";
    const std::string secret_body = R"({"secret":")" + text(login, "secret") + "\"}";
    struct Case {
        http::verb method;
        std::string target, body;
        HeaderList headers;
        unsigned status;
    };
    // The rows also pin which check comes first: a logout with a bad body and a bad token is 400,
    // not 401, so the body is judged before the token. A right secret with a malformed handoff is
    // 400, while a wrong secret is 403.
    const std::vector<Case> cases = {
        {http::verb::get, "/v1/desktop/login", "", kProduct, 405},
        {http::verb::post, "/v1/desktop/login", kLoginBody, {}, 400},
        {http::verb::post, "/v1/desktop/login", kLoginBody, product_and({{"content-type", "text/plain"}}), 415},
        {http::verb::post, "/v1/desktop/login", R"({"deviceName":"PC"})", kProduct, 400},
        {http::verb::post, "/v1/desktop/login", R"({"deviceName":"PC","clientVersion":"1","extra":1})", kProduct, 400},
        {http::verb::post, "/v1/desktop/login", R"({"deviceName":"PC","clientVersion":"1","sso":false})", kProduct, 400},
        {http::verb::post, "/v1/desktop/login", "[]", kProduct, 400},
        {http::verb::post, poll_path, R"({"secret":"wrong"})", kProduct, 403},
        {http::verb::post, poll_path, secret_body, {}, 400},
        {http::verb::post, poll_path, R"({"secret":")" + text(login, "secret") + R"(","handoff":"x"})", kProduct, 400},
        {http::verb::post, "/v1/desktop/login/" + std::string(64, '0') + "/poll", secret_body, kProduct, 404},
        {http::verb::get, "/auth/config", "", {}, 400},
        {http::verb::post, "/auth/config", "", kProduct, 405},
        {http::verb::get, "/v1/me", "", kProduct, 401},
        {http::verb::post, "/v1/identity/logout", R"({"a":1})", product_and({{"authorization", "Bearer x"}}), 400},
        {http::verb::post, "/v1/identity/logout", "{}", kProduct, 401},
        {http::verb::get, "/auth/microsoft/viewer?login=" + text(login, "id") + "&port=70000", "", {}, 400},
        {http::verb::get, "/auth/microsoft/viewer?login=" + text(login, "id"), "", {}, 404},  // not a Microsoft login
        {http::verb::post, "/v1/test/logins/" + std::string(64, '0') + "/approve", "{}", {}, 404},
    };
    for (const Case& c : cases) {
        const auto a = client.call(c.method, c.target, c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << c.target << " " << c.body;
        // The status is checked for all rows, but a message is asked for just where the answer is
        // JSON.
        if (a.content_type == "application/json") {
            EXPECT_TRUE(answer(a).find("message") != nullptr) << a.body;
        }
    }
    // None of these touched the login.
    EXPECT_EQ(poll(login).body, R"({"status":"pending"})");
}

// run.sh's server approves the Viewer's approval-code sign-ins as they begin; a Microsoft
// sign-in still needs its hand-back code.
TEST(SignInRoadApprovingAtOnce, AnApprovalCodeSignInIsApprovedAsItBegins) {
    devserver::Options options;
    options.approve_sign_ins = true;
    auto server = testing::start_devserver(options);
    RemoteApiClient client{server->origin()};
    // Begins a new login and polls it once with nothing in between, so a token in the answer means
    // that the login was approved as it began. A login answer that cannot be read gives an empty
    // answer, which the checks after the call then fail.
    auto poll = [&](const std::string& body) {
        const auto begun = client.call(http::verb::post, "/v1/desktop/login", body, kProduct);
        EXPECT_EQ(begun.status, 200u) << begun.body;
        const auto login = json::from_text<json::Value>(begun.body);
        if (!login) return testing::HttpAnswer{};
        return client.call(http::verb::post, "/v1/desktop/login/" + *login->find("id")->as_string() + "/poll",
                           R"({"secret":")" + *login->find("secret")->as_string() + "\"}", kProduct);
    };
    const auto done = poll(kLoginBody);
    ASSERT_EQ(done.status, 200u) << done.body;
    const auto signed_in = json::from_text<json::Value>(done.body);
    ASSERT_TRUE(signed_in) << done.body;
    ASSERT_NE(signed_in->find("token"), nullptr) << done.body;
    const HeaderList bearer = product_and({{"authorization", "Bearer " + *signed_in->find("token")->as_string()}});
    EXPECT_EQ(client.call(http::verb::get, "/v1/me", "", bearer).status, 200u);

    // The option does not reach Microsoft logins: without a handoff code this one stays pending.
    EXPECT_EQ(poll(kSsoBody).body, R"({"status":"pending"})");
}

// Started without with_hooks(), unlike the fixture above, so the revoke path used there answers
// 404.
TEST(SignInRoadWithoutHooks, HasNoTestRoutes) {
    auto server = testing::start_devserver();
    RemoteApiClient client{server->origin()};
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/tokens/revoke", R"({"token":"x"})").status, 404u);
}

}  // namespace
}  // namespace velmora::devserver
