// The website's account routes on the development server over HTTPS: the password change with a
// fresh authenticator code that signs the technician out everywhere, API tokens with their
// scopes, clients and Host permissions, and the technician accounts with setup links.

#include <gtest/gtest.h>

#include "engine/session/clock.hpp"
#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

const HeaderList kProduct = {{"x-tarnis", "1"}};
constexpr std::string_view kKey = "12345678901234567890";
constexpr std::string_view kPassword = "correct horse battery staple";

class AccountRoutesTest : public ::testing::Test {
protected:
    AccountRoutesTest() { server->accounts().add_technician("ada", SecretBytes(kPassword), SecretBytes(kKey)); }
    HeaderList signed_in() { return website_sign_in(client, "ada", kPassword, kKey); }
    json::Value parsed(const std::string& body) { return *json::from_text<json::Value>(body); }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(AccountRoutesTest, TakeTheProductHeaderASignInAndNoQueryOrStrayBody) {
    const HeaderList auth = signed_in();
    const HeaderList cookie_only = {auth.back()};
    struct Row {
        http::verb method;
        std::string path, body;
        const HeaderList* headers;
        unsigned status;
    };
    const Row rows[] = {
        {http::verb::get, "/v1/tokens", "", &cookie_only, 400},
        {http::verb::get, "/v1/tokens", "", &kProduct, 401},
        {http::verb::get, "/v1/tokens?all=1", "", &auth, 400},
        {http::verb::get, "/v1/identity/technicians", "{}", &auth, 400},
        {http::verb::post, "/v1/identity/technicians/invite", R"({"username":"bob","name":"Bob"})", &auth, 400},
        {http::verb::post, "/v1/identity/technicians/invite", "", &kProduct, 401},
        {http::verb::post, "/v1/tokens/nothing/revoke", R"({"x":1})", &auth, 400},
        {http::verb::post, "/v1/tokens/nothing/revoke", "{}", &auth, 404},
        {http::verb::put, "/v1/identity/technicians/nobody", R"({"isAdmin":false,"enabled":true})", &auth, 404},
        {http::verb::post, "/v1/identity/technicians/nobody/recovery", "{}", &auth, 404},
        {http::verb::post, "/v1/identity/technicians/nobody/signout", "{}", &auth, 404},
        {http::verb::post, "/auth/change-password", R"({"oldPassword":"a","newPassword":"b"})", &auth, 400},
    };
    for (const Row& row : rows) {
        const auto answer = client.call(row.method, row.path, row.body, *row.headers);
        EXPECT_EQ(answer.status, row.status) << row.path << " " << row.body << ": " << answer.body;
    }
}

TEST_F(AccountRoutesTest, APasswordChangeNeedsTheCurrentPasswordAndAFreshCodeAndEndsEverySignIn) {
    // A code of this step or before is one the sign-ins took; the next step's is new.
    const std::string used = authenticator_code(kKey, session::unix_now());
    const HeaderList auth = signed_in();
    const HeaderList other = signed_in();
    const auto next_code = [] { return authenticator_code(kKey, session::unix_now() + 30); };
    std::string fresh = next_code();
    const std::string good_new = "a much longer new password";
    auto change = [&](std::string_view old_password, std::string_view new_password, std::string_view code) {
        return client.call(http::verb::post, "/auth/change-password",
                           json::to_text(json::Value(json::Object{{"oldPassword", std::string(old_password)},
                                                                  {"newPassword", std::string(new_password)},
                                                                  {"code", std::string(code)}})),
                           auth);
    };
    struct Row {
        std::string old_password, new_password, code;
        unsigned status;
        std::string message;
    };
    const Row refusals[] = {
        {std::string(kPassword), "fifteen chars..", fresh, 400, "A new password has 16 to 256 characters"},
        {std::string(kPassword), std::string(257, 'x'), fresh, 400, "A new password has 16 to 256 characters"},
        {std::string(257, 'x'), good_new, fresh, 400, "A new password has 16 to 256 characters"},
        {std::string(kPassword), good_new, "12345", 400, "An authenticator code has six digits"},
        {std::string(kPassword), good_new, "12a456", 400, "An authenticator code has six digits"},
        {"wrong password here", good_new, fresh, 403, "The current password is not right"},
        {std::string(kPassword), good_new, used, 403,
         "That authenticator code is not right or was used already: wait for a new one"},
    };
    for (const Row& row : refusals) {
        const auto answer = change(row.old_password, row.new_password, row.code);
        EXPECT_EQ(answer.status, row.status) << row.new_password << " " << row.code << ": " << answer.body;
        EXPECT_EQ(member_text(answer.body, "message"), row.message);
    }

    fresh = next_code();
    const auto changed = change(kPassword, good_new, fresh);
    ASSERT_EQ(changed.status, 200u) << changed.body;
    EXPECT_NE(changed.set_cookie.find("Max-Age=0"), std::string::npos) << changed.set_cookie;
    // Both sign-ins ended, and the code counts once.
    EXPECT_EQ(client.call(http::verb::get, "/v1/me", "", auth).status, 401u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/me", "", other).status, 401u);
    const std::string old_sign_in = json::to_text(json::Value(json::Object{{"username", "ada"}, {"password", std::string(kPassword)}}));
    EXPECT_EQ(client.call(http::verb::post, "/auth/password", old_sign_in, kProduct).status, 401u);
    const HeaderList again = website_sign_in(client, "ada", good_new, kKey);
    EXPECT_EQ(client.call(http::verb::get, "/v1/me", "", again).status, 200u);
    const auto replayed = client.call(http::verb::post, "/auth/change-password",
                                      json::to_text(json::Value(json::Object{{"oldPassword", good_new},
                                                                             {"newPassword", std::string(kPassword)},
                                                                             {"code", fresh}})),
                                      again);
    EXPECT_EQ(replayed.status, 403u) << replayed.body;
}

TEST_F(AccountRoutesTest, ApiTokensAreMadeForKnownClientsAndScopesShownOnceListedAndRevoked) {
    const HeaderList auth = signed_in();
    const std::string good =
        R"({"name":"RMM enrollment","scopes":["inventory.read","enrollments.create"],"clientIds":["client-1"],"permissions":3,"days":30})";
    struct Row {
        std::string member, raw;
        unsigned status;
    };
    const Row refusals[] = {
        {"name", R"("")", 400},
        {"name", R"(" padded")", 400},
        {"name", "\"" + std::string(121, 'n') + "\"", 400},
        {"scopes", "[]", 400},
        {"scopes", R"(["inventory.read","inventory.read"])", 400},
        {"scopes", R"(["sessions.open"])", 400},
        {"clientIds", "[]", 400},
        {"clientIds", R"(["client-9"])", 404},
        {"permissions", "2", 400},
        {"permissions", "128", 400},
        {"permissions", "-1", 400},
        {"days", "31", 400},
        {"days", "", 400},
        {"extra", "1", 400},
    };
    for (const Row& row : refusals) {
        const auto answer = client.call(http::verb::post, "/v1/tokens", with_member(good, row.member, row.raw), auth);
        EXPECT_EQ(answer.status, row.status) << row.member << "=" << row.raw << ": " << answer.body;
    }

    const auto made = client.call(http::verb::post, "/v1/tokens", good, auth);
    ASSERT_EQ(made.status, 200u) << made.body;
    const std::string id = member_text(made.body, "id");
    EXPECT_EQ(member_text(made.body, "token").size(), 67u);
    const auto expires = parse_iso_time(member_text(made.body, "expires"));
    ASSERT_TRUE(expires);
    EXPECT_NEAR(static_cast<double>(*expires / 1000), static_cast<double>(session::unix_now() + 30 * 86400), 5.0);

    const json::Value listed = parsed(client.call(http::verb::get, "/v1/tokens", "", auth).body);
    ASSERT_EQ(listed.as_array()->size(), 1u);
    const json::Value& token = listed.as_array()->front();
    EXPECT_EQ(json::to_text(*token.find("scopes")), R"(["inventory.read","enrollments.create"])");
    EXPECT_EQ(json::to_text(*token.find("clientIds")), R"(["client-1"])");
    EXPECT_EQ(member_text(json::to_text(token), "name"), "RMM enrollment");
    EXPECT_EQ(member_text(json::to_text(token), "createdByName"), "Development Technician");
    EXPECT_TRUE(*token.find("creatorValid")->as_bool());
    EXPECT_FALSE(*token.find("legacy")->as_bool());
    EXPECT_TRUE(token.find("lastUsed")->is_null());
    EXPECT_EQ(json::to_text(token).find(member_text(made.body, "token")), std::string::npos);

    EXPECT_EQ(client.call(http::verb::post, "/v1/tokens/" + id + "/revoke", "{}", auth).status, 200u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/tokens", "", auth).body, "[]");
    EXPECT_EQ(client.call(http::verb::post, "/v1/tokens/" + id + "/revoke", "{}", auth).status, 404u);
}

TEST_F(AccountRoutesTest, TechniciansAreInvitedChangedAndRecoveredButNobodyChangesTheirOwnAccess) {
    const HeaderList auth = signed_in();
    auto invite = [&](std::string body) { return client.call(http::verb::post, "/v1/identity/technicians/invite", std::move(body), auth); };
    const std::string good = R"({"username":"grace","name":"Grace Hopper","isAdmin":true})";
    struct Row {
        std::string member, raw;
        unsigned status;
    };
    const Row refusals[] = {
        {"username", R"("gr")", 400}, {"username", R"("gr ace")", 400}, {"username", R"("ada")", 409},
        {"name", R"("")", 400},       {"isAdmin", R"("yes")", 400},     {"isAdmin", "", 400},
    };
    for (const Row& row : refusals) {
        const auto answer = invite(with_member(good, row.member, row.raw));
        EXPECT_EQ(answer.status, row.status) << row.member << "=" << row.raw << ": " << answer.body;
    }
    const auto invited = invite(good);
    ASSERT_EQ(invited.status, 200u) << invited.body;
    EXPECT_EQ(member_text(invited.body, "username"), "grace");
    const std::string first_link = member_text(invited.body, "token");
    EXPECT_EQ(first_link.size(), 64u);
    EXPECT_EQ(invite(good).status, 409u);
    const std::string id = member_text(invited.body, "id");

    auto listed = [&] { return parsed(client.call(http::verb::get, "/v1/identity/technicians", "", auth).body); };
    json::Value list = listed();
    ASSERT_EQ(list.as_array()->size(), 2u);
    const json::Value& own = list.as_array()->at(0);
    EXPECT_EQ(member_text(json::to_text(own), "username"), "ada");
    EXPECT_TRUE(own.find("lastSignin")->is_string());
    const std::string own_id = member_text(json::to_text(own), "id");
    EXPECT_EQ(json::to_text(list.as_array()->at(1)),
              R"({"enabled":true,"id":")" + id + R"(","isAdmin":true,"lastSignin":null,"mfaConfirmed":false,)"
              R"("name":"Grace Hopper","username":"grace"})");

    const std::string access = R"({"isAdmin":true,"enabled":false})";
    const auto own_change = client.call(http::verb::put, "/v1/identity/technicians/" + own_id, access, auth);
    EXPECT_EQ(own_change.status, 403u);
    EXPECT_EQ(member_text(own_change.body, "message"), "Ask another administrator to change your own access");
    EXPECT_EQ(client.call(http::verb::post, "/v1/identity/technicians/" + own_id + "/recovery", "{}", auth).status, 403u);
    EXPECT_EQ(client.call(http::verb::put, "/v1/identity/technicians/" + id, R"({"enabled":false})", auth).status, 400u);

    ASSERT_EQ(client.call(http::verb::put, "/v1/identity/technicians/" + id, access, auth).status, 200u);
    list = listed();
    EXPECT_FALSE(*list.as_array()->at(1).find("enabled")->as_bool());
    const auto disabled = client.call(http::verb::post, "/v1/identity/technicians/" + id + "/recovery", "{}", auth);
    EXPECT_EQ(disabled.status, 409u) << disabled.body;

    ASSERT_EQ(client.call(http::verb::put, "/v1/identity/technicians/" + id, R"({"isAdmin":false,"enabled":true})", auth).status, 200u);
    const auto recovered = client.call(http::verb::post, "/v1/identity/technicians/" + id + "/recovery", "{}", auth);
    ASSERT_EQ(recovered.status, 200u) << recovered.body;
    EXPECT_EQ(member_text(recovered.body, "username"), "grace");
    EXPECT_NE(member_text(recovered.body, "token"), first_link);
    list = listed();
    EXPECT_FALSE(*list.as_array()->at(1).find("isAdmin")->as_bool());
    EXPECT_FALSE(*list.as_array()->at(1).find("mfaConfirmed")->as_bool());

    // Signing out one's own devices ends this sign-in too.
    EXPECT_EQ(client.call(http::verb::post, "/v1/identity/technicians/" + own_id + "/signout", "{}", auth).status, 200u);
    EXPECT_EQ(client.call(http::verb::get, "/v1/identity/technicians", "", auth).status, 401u);
}

}  // namespace
}  // namespace velmora::devserver
