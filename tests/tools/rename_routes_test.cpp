// The rename routes of the Host: an order signed by the server's issuer reaches the Host in its
// heartbeat answer, the accept names its new name, and the accept's and the completion's shapes
// are checked and kept on the Host's record.

#include <gtest/gtest.h>

#include "engine/security/envelope.hpp"
#include "support/devserver.hpp"
#include "tests/tools/remote_api_support.hpp"

namespace velmora::devserver {
namespace {

class RenameRoutes : public ::testing::Test {
protected:
    unsigned host_post(const std::string& tail, const std::string& body, std::string* answer = nullptr) {
        const auto a = client.call(http::verb::post, host_path(tail), body, host_auth());
        if (answer != nullptr) *answer = a.body;
        return a.status;
    }

    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(RenameRoutes, AnOrderIsSignedIntoTheHeartbeatAnswerAndItsReportsAreKept) {
    const std::string id(32, 'c');
    const json::Value order(json::Object{{"id", id}, {"name", "FRONT-DESK-2"}, {"purpose", "olvenar-rename"}});
    auto envelope = server->offer_rename_order("tenant-1", "host-1", order);
    ASSERT_TRUE(envelope) << envelope.error().chain();

    const auto beat = client.call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth());
    ASSERT_EQ(beat.status, 200u) << beat.body;
    const auto answer = json::from_text<json::Value>(beat.body);
    ASSERT_TRUE(answer);
    const json::Value* renames = answer->find("renames");
    ASSERT_TRUE(renames != nullptr && renames->is_array() && renames->as_array()->size() == 1u);
    EXPECT_EQ(*(*renames->as_array())[0].as_string(), *envelope);
    auto payload = security::open_envelope(*envelope, server->signer().issuer_key());
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(payload->begin(), payload->end()), json::to_text(order));

    std::string body;
    EXPECT_EQ(host_post("/renames/" + id + "/accept", R"({"x":1})"), 400u);
    ASSERT_EQ(host_post("/renames/" + id + "/accept", "{}", &body), 200u);
    EXPECT_EQ(body, R"({"accepted":true,"name":"FRONT-DESK-2"})");
    ASSERT_EQ(host_post("/renames/" + std::string(32, 'd') + "/accept", "{}", &body), 200u);
    EXPECT_EQ(body, R"({"accepted":false})");
    for (const char* wrong : {R"({"completed":true,"detail":null})", R"({"completed":true})",
                              R"({"completed":"yes","detail":"x"})", R"({"completed":true,"detail":"x","more":1})"})
        EXPECT_EQ(host_post("/renames/" + id + "/complete", wrong), 400u) << wrong;
    EXPECT_EQ(host_post("/renames/" + id + "/complete", R"({"completed":false,"detail":"Access denied"})"), 200u);

    auto reports = server->work_reports("tenant-1", "host-1");
    ASSERT_TRUE(reports);
    std::vector<std::string> seen;
    for (const auto& r : *reports) seen.push_back(r.kind + " " + r.id.substr(0, 1) + " " + r.step);
    EXPECT_EQ(seen, (std::vector<std::string>{"renames c accept", "renames d accept", "renames c complete"}));
    EXPECT_FALSE(server->offer_rename_order("tenant-1", "host-1", json::Value(json::Object{{"id", id}})));
}

}  // namespace
}  // namespace velmora::devserver
