// The development server's enrolment and registration routes: the shapes and
// tokens they refuse, what they answer (issuer key, Host id, credential, code,
// policy signed for the new Host), what they keep on the Host's one record,
// and the heartbeats of a registered Host (a policy signed afresh, queued
// members).

#include <gtest/gtest.h>

#include "engine/security/envelope.hpp"
#include "remote_api_support.hpp"

namespace velmora::devserver {
namespace {

const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
const std::string kToken(64, 'a');

std::uint64_t unix_now() {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

class HostEnrollRoutesTest : public ::testing::Test {
protected:
    testing::HttpAnswer post(std::string target, std::string body) {
        return client.call(http::verb::post, std::move(target), std::move(body));
    }
    json::Object object_of(const testing::HttpAnswer& a) { return *json::from_text<json::Value>(a.body)->as_object(); }
    security::Policy policy_of(const json::Object& answer) {
        auto policy = security::open_signed_policy(*answer.at("policy").as_string(), server->signer().issuer_key());
        EXPECT_TRUE(policy) << policy.error().chain();
        return policy ? *policy : security::Policy{};
    }
    std::string enroll_body(std::string tenant = "tenant-9", std::string token = kToken) {
        return json::to_text(json::Value(json::Object{
            {"installed", true}, {"name", "PC-1"}, {"publicKey", kKey}, {"tenantId", tenant}, {"token", token}}));
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(HostEnrollRoutesTest, EnrolmentRefusalsByShapeAndToken) {
    server->accounts().add_enrollment_token("tenant-9", "client-9", SecretBytes(std::string_view(kToken)));
    struct Case {
        std::string name;
        std::string body;
        unsigned status;
    } cases[] = {
        {"not JSON", "x", 400},
        {"a member missing", with_member(enroll_body(), "name", ""), 400},
        {"an unknown member", with_member(enroll_body(), "extra", "1"), 400},
        {"installed false", with_member(enroll_body(), "installed", "false"), 400},
        {"a key that is not X25519", with_member(enroll_body(), "publicKey", "\"abc\""), 400},
        {"an unknown organisation", enroll_body("tenant-0"), 404},
        {"an unknown token", enroll_body("tenant-9", std::string(64, 'b')), 401},
    };
    for (const Case& c : cases) EXPECT_EQ(post("/v1/remote/enroll", c.body).status, c.status) << c.name;
    EXPECT_TRUE(server->accounts().tenant_hosts("tenant-9").empty());

    EXPECT_EQ(post("/v1/remote/enroll", enroll_body()).status, 200u);
    EXPECT_EQ(post("/v1/remote/enroll", enroll_body()).status, 409u) << "a token enrols one Host";
    ScriptedAnswer refused;
    refused.status = 403;
    refused.body = R"({"message":"Enrollment disabled"})";
    ASSERT_TRUE(server->script_answers("POST", "/v1/remote/enroll", {refused}));
    EXPECT_EQ(post("/v1/remote/enroll", enroll_body()).status, 403u);
}

TEST_F(HostEnrollRoutesTest, AnEnrolmentAnswersTheHostItMade) {
    server->accounts().add_enrollment_token("tenant-9", "client-9", SecretBytes(std::string_view(kToken)));
    const auto answer = post("/v1/remote/enroll", enroll_body());
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const json::Object a = object_of(answer);
    EXPECT_EQ(*a.at("issuerKey").as_string(), server->signer().issuer_key());
    const std::string host = *a.at("hostId").as_string();
    EXPECT_EQ(a.at("credential").as_string()->size(), 64u);
    EXPECT_EQ(*a.at("clientId").as_string(), "client-9");
    EXPECT_FALSE(a.contains("code"));
    const security::Policy policy = policy_of(a);
    EXPECT_EQ(policy.tenant_id, "tenant-9");
    EXPECT_EQ(policy.client_id, "client-9");
    EXPECT_EQ(policy.host_id, host);
    EXPECT_LE(policy.expires_at, unix_now() + 60);

    // The Host's record: its key, its credential for the Host API, not pending.
    const auto hosts = server->accounts().tenant_hosts("tenant-9");
    ASSERT_EQ(hosts.size(), 1u);
    EXPECT_EQ(hosts[0], std::pair(host, kKey));
    EXPECT_TRUE(server->accounts().host_secret_matches("tenant-9", host, *a.at("credential").as_string()));
    auto registration = server->accounts().registration("tenant-9", host);
    ASSERT_TRUE(registration);
    EXPECT_FALSE(registration->pending);
    EXPECT_EQ(registration->name, "PC-1");
}

TEST_F(HostEnrollRoutesTest, ARegistrationGetsACodeThatOutlastsItsPolicy) {
    const std::string body = R"({"codeTarget":{"epoch":")" + std::string(64, 'e') +
                             R"(","id":2},"name":"PC-2","publicKey":")" + kKey +
                             R"(","replaceReason":"tpm-reset","replaces":"old-host"})";
    const auto answer = post("/v1/remote/installed", body);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const json::Object a = object_of(answer);
    const std::string code = *a.at("code").as_string();
    EXPECT_EQ(code.size(), 9u);
    EXPECT_TRUE(std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }));
    const security::Policy policy = policy_of(a);
    EXPECT_EQ(policy.tenant_id, "development");
    EXPECT_EQ(policy.client_id, "00000000000000000000000000000000");
    const std::uint64_t expires = *a.at("expiresAt").as_u64();
    EXPECT_GT(expires, policy.expires_at);
    EXPECT_LE(expires, policy.expires_at + 1800);
    auto registration = server->accounts().registration("development", *a.at("hostId").as_string());
    ASSERT_TRUE(registration);
    EXPECT_TRUE(registration->pending);
    EXPECT_EQ(registration->code, code);
    EXPECT_EQ(registration->replaces, "old-host");
    EXPECT_EQ(registration->replace_reason, "tpm-reset");

    const std::string plain = R"({"codeTarget":null,"name":"PC","publicKey":")" + kKey + R"("})";
    const std::pair<std::string, std::string> refusals[] = {
        {"replaces without a reason", with_member(plain, "replaces", "\"h\"")},
        {"a target without an epoch", with_member(plain, "codeTarget", R"({"id":1})")},
        {"a target of another type", with_member(plain, "codeTarget", "1")},
        {"no target member", with_member(plain, "codeTarget", "")},
        {"an empty name", with_member(plain, "name", "\"\"")},
    };
    for (const auto& [name, refused] : refusals) EXPECT_EQ(post("/v1/remote/installed", refused).status, 400u) << name;
    EXPECT_EQ(post("/v1/remote/installed", plain).status, 200u);
}

TEST_F(HostEnrollRoutesTest, ARegisteredHostsHeartbeatsCarryAFreshPolicyAndQueuedMembers) {
    const auto answer = object_of(
        post("/v1/remote/installed", R"({"codeTarget":null,"name":"PC","publicKey":")" + kKey + R"("})"));
    const std::string host = *answer.at("hostId").as_string();
    const std::string secret = *answer.at("credential").as_string();
    ASSERT_TRUE(server->queue_heartbeat_members("development", host,
                                                json::Object{{"rotateKey", true}, {"sessions", nullptr}}));
    const auto beat = [&] {
        return client.call(http::verb::post, host_path("/heartbeat", host), kHeartbeatBody,
                           host_auth(secret, "development"));
    };
    const auto first = beat();
    ASSERT_EQ(first.status, 200u) << first.body;
    const json::Object a = object_of(first);
    EXPECT_EQ(a.at("rotateKey"), json::Value(true));
    EXPECT_TRUE(a.at("sessions").is_null());
    const security::Policy policy = policy_of(a);
    EXPECT_EQ(policy.host_id, host);
    EXPECT_GE(policy.expires_at + 1, unix_now() + 60);
    const json::Object b = object_of(beat());
    EXPECT_FALSE(b.contains("rotateKey")) << "queued members go with one answer";
    EXPECT_TRUE(b.at("sessions").is_array());
    EXPECT_GE(policy_of(b).revision, policy.revision);
}

}  // namespace
}  // namespace velmora::devserver
