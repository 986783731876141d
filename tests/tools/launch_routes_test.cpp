// Launch links on the development server over HTTPS: a filed launch redeemed once without any
// sign-in, its session token accepted for that session alone, and the refusals of anything else.

#include <gtest/gtest.h>

#include "engine/core/hex.hpp"
#include "engine/security/envelope.hpp"
#include "support/devserver.hpp"
#include "tests/engine/transport/static_keys.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

const HeaderList kProduct = {{"x-tarnis", "1"}};

class LaunchRoad : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server->set_host_noise(std::string(testing::kTenantId), std::string(testing::kHostId),
                                           HostNoise{host_keys.public_key, "client-1", 7}));
    }
    std::string file() {
        const auto a = client.call(http::verb::post, "/v1/test/launches",
                                   R"({"tenantId":"tenant-1","hostId":"host-1"})");
        EXPECT_EQ(a.status, 200u) << a.body;
        auto v = json::from_text<json::Value>(a.body);
        EXPECT_EQ(*v->find("tenantId"), json::Value("tenant-1"));
        return *v->find("reference")->as_string();
    }
    std::string body(const std::string& reference, const std::string& tenant = "tenant-1") {
        return json::to_text(json::Value(
            json::Object{{"reference", reference}, {"tenantId", tenant}, {"viewerKey", viewer_keys.public_key}}));
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
    transport::StaticKeyPair host_keys = transport::test::new_keys();
    transport::StaticKeyPair viewer_keys = transport::test::new_keys();
};

TEST_F(LaunchRoad, ALaunchIsRedeemedOnceAndItsTokenServesThatSessionOnly) {
    const std::string reference = file();
    EXPECT_TRUE(hex::is_lower_hex(reference, 64)) << reference;
    const auto redeemed = client.call(http::verb::post, "/v1/remote/launches/redeem", body(reference), kProduct);
    ASSERT_EQ(redeemed.status, 200u) << redeemed.body;
    const json::Value a = *json::from_text<json::Value>(redeemed.body);
    const json::Value& session = *a.find("session");
    const std::string id = *session.find("id")->as_string();
    const std::string token = *a.find("token")->as_string();
    EXPECT_TRUE(hex::is_lower_hex(id, 32)) << id;
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(*session.find("hostId"), json::Value("host-1"));
    EXPECT_EQ(*session.find("permissions"), json::Value(63));
    EXPECT_EQ(*session.find("reason"), json::Value("Remote support"));
    EXPECT_EQ(*a.find("hostName"), json::Value("host-1"));
    EXPECT_EQ(*a.find("actor")->find("name"), json::Value("Development Technician"));
    auto grant = security::open_signed_grant(*session.find("grant")->as_string(), *a.find("issuerKey")->as_string());
    ASSERT_TRUE(grant) << grant.error().message();
    EXPECT_EQ(grant->session_id, id);
    EXPECT_EQ(grant->viewer_key, viewer_keys.public_key);
    EXPECT_EQ(grant->host_key, host_keys.public_key);
    EXPECT_EQ(grant->tenant_id, "tenant-1");

    // Once only.
    const auto again = client.call(http::verb::post, "/v1/remote/launches/redeem", body(reference), kProduct);
    EXPECT_EQ(again.status, 404u);

    // The session's own routes and its relay take the token; nothing else does.
    const HeaderList bearer = {{"Authorization", "Bearer " + token}, {"X-Tarnis", "1"}};
    const std::string ticket = R"({"ticket":")" + *a.find("ticket")->as_string() + "\"}";
    EXPECT_EQ(client.call(http::verb::post, "/v1/remote/sessions/" + id + "/redeem", ticket, bearer).status, 200u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/remote/sessions/" + id + "/disconnected",
                          R"({"droppedSecondsAgo":1.5})", bearer)
                  .status,
              200u);
    boost::beast::http::fields relay;
    relay.set(http::field::authorization, "Bearer " + token);
    EXPECT_EQ(server->accounts().authorize_relay(relay, id), Side::viewer);
    EXPECT_FALSE(server->accounts().authorize_relay(relay, std::string(32, 'a')));
    EXPECT_EQ(client.call(http::verb::get, "/v1/me", "", bearer).status, 401u);
    const std::string connect = R"({"hostId":"host-1","viewerKey":")" + viewer_keys.public_key + "\"}";
    EXPECT_EQ(client.call(http::verb::post, "/v1/remote/sessions", connect, bearer).status, 401u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/remote/sessions/" + id + "/end", "{}", bearer).status, 200u);
    ASSERT_EQ(server->ended_sessions()->size(), 1u);
    EXPECT_EQ(server->ended_sessions()->front().user, testing::kViewerUser);
}

TEST_F(LaunchRoad, AnythingElseIsRefusedWithAMessage) {
    const std::string reference = file();
    const std::string path = "/v1/remote/launches/redeem";
    struct Case {
        http::verb method;
        std::string body;
        HeaderList headers;
        unsigned status;
    };
    const std::vector<Case> cases = {
        {http::verb::get, "", kProduct, 405},
        {http::verb::post, body(reference), {}, 400},
        {http::verb::post, body(reference), {{"x-tarnis", "1"}, {"authorization", "Bearer x"}}, 400},
        {http::verb::post, body(reference), {{"x-tarnis", "1"}, {"content-type", "text/plain"}}, 415},
        {http::verb::post, "[]", kProduct, 400},
        {http::verb::post, with_member(body(reference), "extra", "1"), kProduct, 400},
        {http::verb::post, with_member(body(reference), "viewerKey", ""), kProduct, 400},
        {http::verb::post, with_member(body(reference), "viewerKey", R"("AAAA")"), kProduct, 400},
        {http::verb::post, body(reference, "tenant-2"), kProduct, 404},
        {http::verb::post, body(std::string(64, '0')), kProduct, 404},
    };
    for (const Case& c : cases) {
        const auto a = client.call(c.method, path, c.body, c.headers);
        EXPECT_EQ(a.status, c.status) << c.body;
        auto v = json::from_text<json::Value>(a.body);
        EXPECT_TRUE(v && v->find("message") != nullptr) << a.body;
    }
    // None of these used the launch up.
    EXPECT_EQ(client.call(http::verb::post, path, body(reference), kProduct).status, 200u);

    // A Host nobody can be granted is no session.
    const auto filed = client.call(http::verb::post, "/v1/test/launches", R"({"tenantId":"tenant-1","hostId":"host-9"})");
    ASSERT_EQ(filed.status, 200u);
    const std::string unknown = *json::from_text<json::Value>(filed.body)->find("reference")->as_string();
    EXPECT_EQ(client.call(http::verb::post, path, body(unknown), kProduct).status, 404u);
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/launches", R"({"tenantId":"tenant-1"})").status, 400u);
}

TEST(LaunchRoadWithoutHooks, FilesNoLaunches) {
    auto server = testing::start_devserver();
    RemoteApiClient client{server->origin()};
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/launches", R"({"tenantId":"tenant-1","hostId":"host-1"})").status,
              404u);
    EXPECT_FALSE(server->file_launch("tenant-1", "host-1"));
}

}  // namespace
}  // namespace velmora::devserver
