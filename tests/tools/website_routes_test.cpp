// The organisation's website on the development server over HTTPS: its password and
// authenticator sign-in and cookie, approving a waiting Viewer sign-in with its code, the step-up
// that renaming a PC needs, revoking a PC, and the built front-end as its pages.

#include <gtest/gtest.h>

#include <fstream>

#include "engine/session/clock.hpp"
#include "support/devserver.hpp"
#include "support/process.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

// The calls here that carry no cookie mostly send this header, and the sign-in test shows a
// password request without it getting 400.
const HeaderList kProduct = {{"x-tarnis", "1"}};
// These twenty digits are the SHA-1 key of the RFC's vectors and also the key ada's account is
// given, so changing them breaks the code table below.
constexpr std::string_view kKey = "12345678901234567890";
constexpr std::string_view kPassword = "correct horse battery staple";

TEST(AuthenticatorCode, IsTheSixDigitTotpOfRfc6238) {
    // The SHA-1 rows of RFC 6238's test vectors, cut to six digits.
    const std::pair<std::uint64_t, std::string_view> rows[] = {
        {59, "287082"}, {1111111109, "081804"}, {1111111111, "050471"}, {1234567890, "005924"},
        {2000000000, "279037"}, {20000000000, "353130"}};
    // Codes change every 30 seconds: 59 / 30 gives step 1, whose eight-digit vector 94287082 keeps
    // its last six digits, 287082. The times ending in 109 and 111 are two seconds apart but fall
    // in steps 37037036 and 37037037, so their codes differ. The last time is above 4294967295 and
    // needs a 64-bit value.
    for (const auto& [at, code] : rows) EXPECT_EQ(authenticator_code(kKey, at), code) << at;
}

// GoogleTest builds a new fixture for each test, so each has its own server with one technician,
// and no sign-in, grant or revocation carries over to the next. Member order matters: the client
// reads the server's origin, so the server must be declared first.
class Website : public ::testing::Test {
protected:
    Website() {
        server->accounts().add_technician("ada", SecretBytes(kPassword), SecretBytes(kKey));
    }
    HeaderList product_and(HeaderList more) {
        more.insert(more.begin(), kProduct.begin(), kProduct.end());
        return more;
    }
    // Signs in on the website; the cookie header it sets.
    HeaderList signed_in() { return website_sign_in(client, "ada", kPassword, kKey); }
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(Website, SignsInWithPasswordAndAuthenticatorCodeAndTheCookieWorksUntilLogout) {
    // The whole body is compared as text, so a new member or another member order fails here.
    EXPECT_EQ(client.call(http::verb::get, "/auth/config", "", kProduct).body, R"({"commands":true,"localAuth":true,"microsoft":true})");
    // A fully valid body, so the 400 on the next call can come only from the missing header.
    const std::string good = R"({"username":"ada","password":")" + std::string(kPassword) + "\"}";
    EXPECT_EQ(client.call(http::verb::post, "/auth/password", good).status, 400u);  // no product header
    // One row has a known name with a wrong password, the other an unknown name with the right
    // password. Both must get the same status and message, so the answer does not tell which
    // usernames exist.
    for (const std::string& wrong : {std::string(R"({"username":"ada","password":"wrong"})"),
                                     std::string(R"({"username":"bob","password":")") + std::string(kPassword) + "\"}"}) {
        const auto refused = client.call(http::verb::post, "/auth/password", wrong, kProduct);
        EXPECT_EQ(refused.status, 401u);
        EXPECT_EQ(member_text(refused.body, "message"), "Wrong username or password");
    }
    // A missing member is a malformed request, 400, and not a failed sign-in, 401.
    EXPECT_EQ(client.call(http::verb::post, "/auth/password", R"({"username":"ada"})", kProduct).status, 400u);

    // A wrong code uses the challenge up.
    const std::string challenge = member_text(client.call(http::verb::post, "/auth/password", good, kProduct).body, "challenge");
    const std::string code = authenticator_code(kKey, session::unix_now());
    // Zeros serve as the wrong code unless they happen to be the right one at this moment, in
    // which case the last digit changes.
    const std::string wrong_code = code == "000000" ? "000001" : "000000";
    EXPECT_EQ(client.call(http::verb::post, "/auth/mfa", R"({"challenge":")" + challenge + R"(","code":")" + wrong_code + "\"}",
                          kProduct).status, 401u);
    // The code is right this time, yet the answer is 400 rather than 401 because the challenge is
    // gone. A second try has to begin again with the password.
    EXPECT_EQ(client.call(http::verb::post, "/auth/mfa", R"({"challenge":")" + challenge + R"(","code":")" + code + "\"}",
                          kProduct).status, 400u);

    const HeaderList cookie = signed_in();
    EXPECT_TRUE(cookie.back().second.starts_with("velmora-session=")) << cookie.back().second;
    const auto me = client.call(http::verb::get, "/v1/me", "", cookie);
    EXPECT_EQ(me.status, 200u) << me.body;
    EXPECT_EQ(member_text(me.body, "name"), "Development Technician");
    EXPECT_EQ(client.call(http::verb::get, "/v1/clients", "", cookie).status, 200u);
    EXPECT_EQ(client.call(http::verb::post, "/auth/logout", "{}", cookie).status, 200u);
    // The test still sends the old cookie, so a 401 shows that logout ended the session on the
    // server and did not merely clear the cookie at the client.
    EXPECT_EQ(client.call(http::verb::get, "/v1/me", "", cookie).status, 401u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/clients", "", cookie).status, 401u);
}

TEST_F(Website, ApprovesAWaitingViewerSignInOnlyWithItsCode) {
    // The Viewer begins without being signed in. Its answer holds three values with separate uses:
    // the id names the request in paths, the approval code is given by the approver, and the
    // secret is what the Viewer polls with.
    const auto begun = client.call(http::verb::post, "/v1/desktop/login", R"({"deviceName":"LAPTOP-ADA","clientVersion":"0.49.4"})", kProduct);
    const std::string id = member_text(begun.body, "id"), code = member_text(begun.body, "approvalCode");
    const std::string secret = member_text(begun.body, "secret");
    EXPECT_EQ(client.call(http::verb::get, "/v1/desktop/approvals", "", kProduct).status, 401u);

    const HeaderList cookie = signed_in();
    const auto listed = client.call(http::verb::get, "/v1/desktop/approvals", "", cookie);
    auto list = json::from_text<json::Value>(listed.body);
    // This must stop the test, since front() on an empty array is undefined.
    ASSERT_TRUE(list && list->is_array() && list->as_array()->size() == 1u) << listed.body;
    const json::Value& entry = list->as_array()->front();
    EXPECT_EQ(*entry.find("id"), json::Value(id));
    EXPECT_EQ(*entry.find("deviceName"), json::Value("LAPTOP-ADA"));
    EXPECT_EQ(*entry.find("clientVersion"), json::Value("0.49.4"));
    EXPECT_EQ(client.call(http::verb::get, "/v1/identity/devices", "", cookie).status, 200u);

    EXPECT_EQ(client.call(http::verb::post, "/v1/desktop/login/claim", R"({"code":"0000-0000"})", cookie).status, 404u);
    // The code is right but the id is another one, so the claim fails: when an id is sent, it has
    // to belong to the code.
    EXPECT_EQ(client.call(http::verb::post, "/v1/desktop/login/claim", R"({"id":")" + std::string(64, 'a') + R"(","code":")" + code + "\"}",
                          cookie).status, 404u);
    const auto claimed = client.call(http::verb::post, "/v1/desktop/login/claim", R"({"code":")" + code + "\"}", cookie);
    EXPECT_EQ(member_text(claimed.body, "id"), id) << claimed.body;
    // Approval takes both the code and a signed-in technician: a wrong code gives 403, a missing
    // cookie 401. Neither refusal uses the request up, as the third call still succeeds.
    EXPECT_EQ(client.call(http::verb::post, "/v1/desktop/login/" + id + "/approve", R"({"code":"0000-0000"})", cookie).status, 403u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/desktop/login/" + id + "/approve", R"({"code":")" + code + "\"}", kProduct).status, 401u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/desktop/login/" + id + "/approve", R"({"code":")" + code + "\"}", cookie).status, 200u);
    const auto poll = client.call(http::verb::post, "/v1/desktop/login/" + id + "/poll", R"({"secret":")" + secret + "\"}", kProduct);
    EXPECT_EQ(member_text(poll.body, "token").size(), 64u) << poll.body;
    EXPECT_EQ(client.call(http::verb::get, "/v1/desktop/approvals", "", cookie).body, "[]");

    // A denied one ends at its next poll.
    const auto other = client.call(http::verb::post, "/v1/desktop/login", R"({"deviceName":"PC-2","clientVersion":"0.49.4"})", kProduct);
    const std::string other_id = member_text(other.body, "id");
    // Denying takes no code, unlike approving.
    EXPECT_EQ(client.call(http::verb::post, "/v1/desktop/login/" + other_id + "/deny", "{}", cookie).status, 200u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/desktop/login/" + other_id + "/poll",
                          R"({"secret":")" + member_text(other.body, "secret") + "\"}", kProduct).status, 403u);
}

TEST_F(Website, RenamesAPcOnlyAfterAConfirmedStepUpAndRevokesOne) {
    const HeaderList cookie = signed_in();
    const std::string rename = host_path("/rename");
    const auto refused = client.call(http::verb::post, rename, R"({"name":"FRONT-2"})", cookie);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(member_text(refused.body, "error"), "step_up_required");

    const auto link = client.call(http::verb::post, "/v1/remote/step-up", "{}", cookie);
    const std::string url = member_text(link.body, "url");
    // The origin must be a prefix of the link, because it is cut off below to get the path to
    // request.
    ASSERT_TRUE(url.starts_with(server->origin() + "/step-up?code=")) << link.body;
    const auto early = client.call(http::verb::post, "/v1/remote/step-up/grant", "{}", cookie);
    EXPECT_EQ(early.status, 403u);
    EXPECT_EQ(member_text(early.body, "error"), "step_up_required");
    // The refusal names the link still open; a new link replaces it.
    EXPECT_EQ(member_text(early.body, "signInUrl"), url);
    const std::string again = member_text(client.call(http::verb::post, "/v1/remote/step-up", "{}", cookie).body, "url");
    ASSERT_TRUE(again.starts_with(server->origin() + "/step-up?code=")) << again;
    EXPECT_NE(again, url);
    EXPECT_EQ(client.call(http::verb::get, url.substr(server->origin().size())).status, 404u);

    // "code=" is five characters long, so the code starts five after its position. The assertion
    // above guarantees that it is found.
    const std::string code = again.substr(again.find("code=") + 5);
    // The page and its confirmation are requested without the cookie; the code in the link alone
    // says which step-up is meant.
    const auto page = client.call(http::verb::get, "/step-up?code=" + code);
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.body.find(">Confirm</button>"), std::string::npos) << page.body;
    EXPECT_EQ(client.call(http::verb::post, "/auth/step-up/" + std::string(32, '0')).status, 404u);
    EXPECT_EQ(client.call(http::verb::post, "/auth/step-up/" + code).status, 200u);
    const auto grant = client.call(http::verb::post, "/v1/remote/step-up/grant", R"({"scope":"rename"})", cookie);
    EXPECT_EQ(grant.status, 200u) << grant.body;

    // Sent after the grant, so a 400 is about the name and not a missing step-up. The names are
    // digits only, a leading hyphen, an underscore, 16 characters where a Windows computer name
    // may have 15, and an empty one.
    for (const char* bad : {"12345", "-FRONT", "FRONT_2", "SIXTEEN-LETTERS1", ""}) {
        EXPECT_EQ(client.call(http::verb::post, rename, R"({"name":")" + std::string(bad) + "\"}", cookie).status, 400u) << bad;
    }
    EXPECT_EQ(client.call(http::verb::post, host_path("/rename", "no-such-pc"), R"({"name":"FRONT-2"})", cookie).status, 404u);
    // The grant is the confirmed sign-in's own: another sign-in of the same technician needs its own.
    EXPECT_EQ(client.call(http::verb::post, rename, R"({"name":"FRONT-2"})", signed_in()).status, 403u);
    // The refused attempts above did not spend the grant, so the first sign-in can still use it.
    EXPECT_EQ(client.call(http::verb::post, rename, R"({"name":"FRONT-2"})", cookie).status, 200u);
    const auto hosts = client.call(http::verb::get, "/v1/remote/hosts", "", cookie);
    // The list shows the new name as pending, not yet as the PC's name.
    EXPECT_NE(hosts.body.find(R"("rename":{"newName":"FRONT-2","state":"pending"})"), std::string::npos) << hosts.body;

    // An unexpected member in the body is refused and leaves the Host in place, so the plain
    // request after it still finds something to revoke.
    EXPECT_EQ(client.call(http::verb::post, host_path("/revoke"), R"({"now":true})", cookie).status, 400u);
    EXPECT_EQ(client.call(http::verb::post, host_path("/revoke"), "{}", cookie).status, 200u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/remote/hosts", "", cookie).body, "[]");
    // The revoked Host's credential no longer counts.
    EXPECT_EQ(client.call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth()).status, 401u);
    EXPECT_EQ(client.call(http::verb::post, host_path("/revoke"), "{}", cookie).status, 404u);
}

// This does not use the fixture because the website folder has to be in the options before the
// server starts. The folder object is declared before the server and so outlives it.
TEST(WebsitePages, ServeTheBuiltFrontEndBesideTheApprovalPage) {
    test::TempDir pages;
    auto write = [&](const std::string& name, const std::string& text) {
        // Creates folders such as assets first, since opening a file for writing does not. The
        // temporary stream closes at the end of its statement, so the text is written out before
        // the server starts.
        std::filesystem::create_directories((pages.path() / name).parent_path());
        std::ofstream(pages.path() / name) << text;
    };
    write("index.html", "<p>front</p>");
    write("privacy.html", "<p>privacy</p>");
    write("assets/app.js", "run()");
    write("support/mac.html", "<p>mac</p>");
    // The file really exists, so the 404s for it below show a refusal and not just a missing file.
    write(".hidden", "secret");
    Options options = testing::with_hooks();
    options.website = pages.path();
    auto server = testing::start_devserver(std::move(options));
    RemoteApiClient client{server->origin()};

    struct Row {
        std::string target;
        unsigned status;
        std::string body;  // "" for a refusal
        std::string type;
    };
    // A path with no file gets the front page, as /devices does, but a missing file under assets
    // is a 404, so a script request is never answered with HTML. %2F is an encoded slash:
    // /support/..%2F.hidden decodes to a path leading back to the existing .hidden file.
    const Row rows[] = {
        {"/", 200, "<p>front</p>", "text/html; charset=utf-8"},
        {"/privacy.html", 200, "<p>privacy</p>", "text/html; charset=utf-8"},
        {"/privacy", 200, "<p>privacy</p>", "text/html; charset=utf-8"},
        {"/devices", 200, "<p>front</p>", "text/html; charset=utf-8"},  // a view of the front page
        {"/assets/app.js", 200, "run()", "text/javascript"},
        {"/support/mac.html", 200, "<p>mac</p>", "text/html; charset=utf-8"},
        {"/assets/missing.js", 404, "", "application/json"},
        {"/.hidden", 404, "", "application/json"},
        {"/..%2Fetc%2Fpasswd", 404, "", "application/json"},
        {"/support/..%2F.hidden", 404, "", "application/json"},
    };
    for (const Row& row : rows) {
        const auto a = client.call(http::verb::get, row.target);
        EXPECT_EQ(a.status, row.status) << row.target;
        EXPECT_EQ(a.content_type, row.type) << row.target;
        if (!row.body.empty()) {
            EXPECT_EQ(a.body, row.body) << row.target;
        }
        if (row.type.starts_with("text/html")) {
            EXPECT_TRUE(a.security_policy.starts_with("default-src 'self'")) << row.target;
        }
    }
    // The approval link still opens the server's one approval page.
    const auto begun = client.call(http::verb::post, "/v1/desktop/login", R"({"deviceName":"PC-1","clientVersion":"0.49.4"})", kProduct);
    // The query alone changes what "/" returns: the front page written above has no Approve
    // button, so finding one proves that the server's own page was sent.
    const auto approval = client.call(http::verb::get, "/?approve=" + member_text(begun.body, "id"));
    EXPECT_EQ(approval.status, 200u);
    EXPECT_NE(approval.body.find(">Approve</button>"), std::string::npos);
}

}  // namespace
}  // namespace velmora::devserver
