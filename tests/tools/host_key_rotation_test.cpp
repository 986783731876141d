// The development server's Host key rotation routes: the challenge's shape, a
// proof checked from the server's side of both key agreements, a challenge
// used once, refusals of a wrong proof or a malformed body, and the key query
// and the secrets following a proven rotation (or not, by the test hook).

#include <gtest/gtest.h>

#include "engine/core/base64.hpp"
#include "engine/identity/sealed.hpp"
#include "engine/transport/keys.hpp"
#include "remote_api_support.hpp"

namespace velmora::devserver {
namespace {

const std::string kNewSecret(64, 'a');

class HostKeyRotationTest : public ::testing::Test {
protected:
    HostKeyRotationTest() {
        old_keys = transport::generate_static_keypair().value();
        new_keys = transport::generate_static_keypair().value();
        server->accounts().set_host_key(testing::kTenantId, testing::kHostId, old_keys.public_key);
    }
    testing::HttpAnswer call(http::verb method, std::string target, std::string body = {}, HeaderList headers = {}) {
        return client.call(method, std::move(target), std::move(body), std::move(headers));
    }
    json::Value challenge() {
        auto answer = call(http::verb::post, host_path("/key/challenge"), "{}", host_auth());
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return json::from_text<json::Value>(answer.body).value();
    }
    std::string proof_for(const json::Value& offered, std::string_view secret = kNewSecret) {
        identity::RotationInput input;
        input.tenant_id = testing::kTenantId;
        input.host_id = testing::kHostId;
        input.challenge = *offered.find("challenge")->as_string();
        input.server_key = *offered.find("serverKey")->as_string();
        input.old_private_key = old_keys.private_key;
        input.old_public_key = old_keys.public_key;
        input.new_private_key = new_keys.private_key;
        input.new_public_key = new_keys.public_key;
        input.credential_hash = identity::sha256_hex(secret);
        return identity::prove_key_rotation(input).value();
    }
    std::string body(const json::Value& offered, const std::string& proof, std::string_view secret = kNewSecret) {
        return json::to_text(json::Value(json::Object{{"publicKey", new_keys.public_key},
                                                      {"challenge", *offered.find("challenge")->as_string()},
                                                      {"proof", proof},
                                                      {"credential", std::string(secret)}}));
    }
    testing::HttpAnswer submit(const std::string& text) {
        return call(http::verb::post, host_path("/key"), text, host_auth());
    }
    std::string key_with(std::string_view secret) {
        return call(http::verb::get, host_path("/key"), {}, host_auth(secret)).body;
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
    transport::StaticKeyPair old_keys, new_keys;
};

TEST_F(HostKeyRotationTest, AChallengeIsFreshEachTimeWithinTheHostsLifetime) {
    const json::Value a = challenge(), b = challenge();
    EXPECT_NE(*a.find("challenge")->as_string(), *b.find("challenge")->as_string());
    EXPECT_EQ(base64::decode(*a.find("serverKey")->as_string())->size(), 32u);
    EXPECT_LE(*a.find("expiresIn")->as_u64(), 600u);
    EXPECT_EQ(call(http::verb::post, host_path("/key/challenge"), R"({"x":1})", host_auth()).status, 400u);
    EXPECT_EQ(call(http::verb::post, host_path("/key/challenge"), "{}", host_auth("wrong")).status, 401u);
}

TEST_F(HostKeyRotationTest, AProvenRotationMovesTheKeyAndTheSecret) {
    const json::Value offered = challenge();
    auto answer = submit(body(offered, proof_for(offered)));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.body, R"({"credentialRotated":true,"publicKey":")" + new_keys.public_key + "\"}");
    EXPECT_EQ(key_with(kNewSecret), R"({"publicKey":")" + new_keys.public_key + "\"}");
    EXPECT_EQ(call(http::verb::get, host_path("/key"), {}, host_auth()).status, 403u) << "the old secret is gone";
    // The challenge was used up.
    EXPECT_EQ(call(http::verb::post, host_path("/key"), body(offered, proof_for(offered)), host_auth(kNewSecret)).status,
              409u);
}

TEST_F(HostKeyRotationTest, AWrongProofOrBodyIsRefusedAndChangesNothing) {
    struct Case {
        std::function<std::string(const json::Value&)> make;
        unsigned status;
    } cases[] = {
        {[&](const json::Value& o) { return body(o, proof_for(o, std::string(64, 'b'))); }, 403},  // another secret
        {[&](const json::Value& o) { return body(o, proof_for(o), "short"); }, 400},
        {[&](const json::Value& o) {
             auto v = json::from_text<json::Value>(body(o, proof_for(o))).value();
             (*v.as_object())["challenge"] = "other";
             return json::to_text(v);
         },
         409},
        {[&](const json::Value& o) {
             auto v = json::from_text<json::Value>(body(o, proof_for(o))).value();
             (*v.as_object())["extra"] = 1;
             return json::to_text(v);
         },
         400},
    };
    for (const Case& c : cases) {
        const json::Value offered = challenge();
        EXPECT_EQ(submit(c.make(offered)).status, c.status);
        EXPECT_EQ(key_with(testing::kHostSecret), R"({"publicKey":")" + old_keys.public_key + "\"}");
    }
}

TEST_F(HostKeyRotationTest, TheHookKeepsTheSecretOrLosesTheAnswer) {
    ASSERT_EQ(call(http::verb::post, "/v1/test/key-rotation", R"({"credentialRotated":false})").status, 200u);
    json::Value offered = challenge();
    auto kept = submit(body(offered, proof_for(offered)));
    EXPECT_EQ(kept.body, R"({"credentialRotated":false,"publicKey":")" + new_keys.public_key + "\"}");
    EXPECT_EQ(key_with(testing::kHostSecret), R"({"publicKey":")" + new_keys.public_key + "\"}");

    std::swap(old_keys, new_keys);
    new_keys = transport::generate_static_keypair().value();
    ASSERT_EQ(call(http::verb::post, "/v1/test/key-rotation", R"({"credentialRotated":true,"acceptedStatus":502})").status,
              200u);
    offered = challenge();
    EXPECT_EQ(submit(body(offered, proof_for(offered))).status, 502u);
    EXPECT_EQ(key_with(kNewSecret), R"({"publicKey":")" + new_keys.public_key + "\"}") << "recorded all the same";
    EXPECT_EQ(call(http::verb::post, "/v1/test/key-rotation", R"({"acceptedStatus":50})").status, 400u);
}

}  // namespace
}  // namespace velmora::devserver
