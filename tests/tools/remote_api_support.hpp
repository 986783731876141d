#pragma once
// Calls of the development server's Host and session routes over HTTPS, with
// well-formed bodies to start from.

#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/session/clock.hpp"
#include "tools/devserver/website_routes.hpp"
#include "https_client.hpp"
#include "support/async.hpp"
#include "support/devserver.hpp"
#include "tests/engine/transport/static_keys.hpp"

namespace velmora::devserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline HeaderList host_auth(std::string_view secret = testing::kHostSecret,
                            std::string_view tenant = testing::kTenantId) {
    return {{"X-Tenant-Id", std::string(tenant)}, {"X-Host-Secret", std::string(secret)}};
}

inline HeaderList viewer_auth(std::string_view token = testing::kViewerToken) {
    return {{"Authorization", "Bearer " + std::string(token)}, {"X-Tarnis", "1"}};
}

inline const std::string kEventBody = R"({"kind":"session.started","detail":"Peer identity verified"})";
inline const std::string kHeartbeatBody =
    R"js({"screens":["Windows desktop"],"encoder":"DXGI / JPEG; installed service","windowsSessions":null,)js"
    R"js("hostVersion":"0.49.4","hostLayout":"new","updateRing":null,"capabilities":["scriptJobs","power","resume"],)js"
    R"js("vitals":{"cpuPercent":12,"memoryUsedBytes":100,"memoryTotalBytes":200}})js";
inline const std::string kInventoryBody =
    R"({"antivirus":{"products":[],"status":"unavailable"},"collectedAt":1700000000,"cpu":null,"defaultPrinter":null,)"
    R"("disks":[],"firewall":{"profiles":[],"status":"unavailable"},"machineName":"pc-1","manufacturer":null,)"
    R"("memory":{"totalBytes":8,"usedBytes":4},"model":null,"os":null,"privateIps":[],"safeMode":true,)"
    R"("updates":{"checkedAt":null,"missing":null,"status":"pending","titles":[]},"uptimeSeconds":60,"user":null,)"
    R"("version":1,"wake":[]})";

// `object` with the member `key` set to the JSON text `raw`, or removed when `raw` is empty.
inline std::string with_member(const std::string& object, const std::string& key, const std::string& raw) {
    json::Value v = *json::from_text<json::Value>(object);
    if (raw.empty()) v.as_object()->erase(key);
    else (*v.as_object())[key] = *json::from_text<json::Value>(raw);
    return json::to_text(v);
}

// The text member `key` of a JSON answer, or "" when it has none.
inline std::string member_text(const std::string& body, std::string_view key) {
    auto v = json::from_text<json::Value>(body);
    const json::Value* m = v ? v->find(key) : nullptr;
    return m != nullptr && m->is_string() ? *m->as_string() : std::string();
}

inline std::string host_path(std::string_view tail, std::string_view host = testing::kHostId) {
    return "/v1/remote/hosts/" + std::string(host) + std::string(tail);
}

class RemoteApiClient {
public:
    explicit RemoteApiClient(std::string origin) : origin_(std::move(origin)) {}
    testing::HttpAnswer call(http::verb method, std::string target, std::string body = {}, HeaderList headers = {}) {
        auto answer = runtime.run(testing::https_request(origin_, method, std::move(target), std::move(body),
                                                         std::move(headers)));
        if (!answer) throw std::runtime_error(answer.error().chain());
        return std::move(*answer);
    }
    testing::Runtime runtime;

private:
    std::string origin_;
};

// A session the signed-in technician opens with the test Host (its session key set first): its id.
inline std::string open_session(DevServer& server, RemoteApiClient& client) {
    EXPECT_TRUE(server.set_host_noise("tenant-1", "host-1", HostNoise{transport::test::new_keys().public_key}));
    const std::string connect = R"({"hostId":"host-1","viewerKey":")" + transport::test::new_keys().public_key + "\"}";
    const auto made = client.call(http::verb::post, "/v1/remote/sessions", connect, viewer_auth());
    EXPECT_EQ(made.status, 200u) << made.body;
    const auto v = json::from_text<json::Value>(made.body);
    const json::Value* session = v ? v->find("session") : nullptr;
    const json::Value* id = session != nullptr ? session->find("id") : nullptr;
    return id != nullptr && id->is_string() ? *id->as_string() : std::string();
}

// A signed-in call that must answer 200, and its answer as JSON (null when it is not).
inline json::Value ok_json(RemoteApiClient& client, http::verb method, const std::string& target,
                           const std::string& body = {}) {
    const auto a = client.call(method, target, body, viewer_auth());
    EXPECT_EQ(a.status, 200u) << target << ": " << a.body;
    auto v = json::from_text<json::Value>(a.body);
    return v ? *v : json::Value();
}

// A request and the status it must get, for tables of refused requests.
struct StatusRow {
    http::verb method;
    std::string path, body;
    HeaderList headers;
    unsigned status;
};
inline void expect_statuses(RemoteApiClient& client, std::span<const StatusRow> rows) {
    for (const StatusRow& row : rows) {
        const auto a = client.call(row.method, row.path, row.body, row.headers);
        EXPECT_EQ(a.status, row.status) << row.path << " " << row.body << ": " << a.body;
    }
}

// A step-up of the sign-in `auth`, confirmed on its link as the person would: sensitive routes
// then accept that sign-in for a while.
inline void confirm_step_up(RemoteApiClient& client, const HeaderList& auth) {
    const std::string url = member_text(client.call(http::verb::post, "/v1/remote/step-up", "{}", auth).body, "url");
    ASSERT_NE(url.find("code="), std::string::npos) << url;
    ASSERT_EQ(client.call(http::verb::post, "/auth/step-up/" + url.substr(url.find("code=") + 5)).status, 200u);
    ASSERT_EQ(client.call(http::verb::post, "/v1/remote/step-up/grant", "{}", auth).status, 200u);
}

// Signs in on the website with a password and the authenticator code of `key` now: the product
// header and the sign-in cookie for the calls after it.
inline HeaderList website_sign_in(RemoteApiClient& client, std::string_view username, std::string_view password,
                                  std::string_view key) {
    const HeaderList product = {{"x-tarnis", "1"}};
    const auto challenge = client.call(http::verb::post, "/auth/password",
                                       json::to_text(json::Value(json::Object{{"username", std::string(username)},
                                                                              {"password", std::string(password)}})),
                                       product);
    EXPECT_EQ(challenge.status, 200u) << challenge.body;
    const std::string code = authenticator_code(key, session::unix_now());
    const auto actor = client.call(http::verb::post, "/auth/mfa",
                                   R"({"challenge":")" + member_text(challenge.body, "challenge") + R"(","code":")" +
                                       code + "\"}",
                                   product);
    EXPECT_EQ(actor.status, 200u) << actor.body;
    return {{"x-tarnis", "1"}, {"cookie", actor.set_cookie.substr(0, actor.set_cookie.find(';'))}};
}

}  // namespace velmora::devserver
