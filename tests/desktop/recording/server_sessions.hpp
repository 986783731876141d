#pragma once
// Sessions of the development server's test Host for the recording tests: one opened for the
// Viewer's runtime, and the events its Host posts.

#include <gtest/gtest.h>

#include <string>

#include "desktop/runtime/api_proxy.hpp"
#include "desktop/runtime/runtime.hpp"
#include "desktop/session/viewer_session.hpp"
#include "engine/core/base64.hpp"
#include "support/devserver.hpp"

namespace velmora::test {

// An event of the session as its Host posts it.
inline void post_host_event(const devserver::DevServer& server, const std::string& session, std::string kind,
                            std::string detail) {
    const std::string path = "/v1/remote/hosts/" + std::string(testing::kHostId) + "/sessions/" + session + "/events";
    desktop::runtime::ApiRequest request;
    request.method = "POST";
    request.url = server.origin() + path;
    request.target = path;
    request.headers = {{"content-type", "application/json"},
                       {"x-tenant-id", std::string(testing::kTenantId)},
                       {"x-host-secret", std::string(testing::kHostSecret)}};
    request.body = json::to_text(json::Value(json::object({{"kind", std::move(kind)}, {"detail", std::move(detail)}})));
    auto reply = desktop::runtime::https_transport()(request);
    ASSERT_TRUE(reply) << reply.error().chain();
    ASSERT_EQ(reply->status, 200u) << reply->body;
}

// A session the server opened with its test Host for this Viewer, open in the Viewer's runtime;
// empty when the server refused.
inline std::string open_server_session(devserver::DevServer& server, desktop::runtime::Runtime& rt,
                                       const desktop::runtime::ApiTransport& api) {
    devserver::HostNoise noise;
    noise.key = base64::encode(std::string(32, 'h'));
    EXPECT_TRUE(server.set_host_noise(std::string(testing::kTenantId), std::string(testing::kHostId), noise));
    auto made = desktop::runtime::call_api(rt, api, "POST", "/v1/remote/sessions",
                                           json::Value(json::object({{"hostId", std::string(testing::kHostId)},
                                                                     {"viewerKey", base64::encode(std::string(32, 'v'))}})));
    EXPECT_TRUE(made) << made.error().chain();
    if (!made) return {};
    std::string id = *made->find("session")->find("id")->as_string();
    rt.viewer_sessions.lock()->emplace(id, desktop::ViewerSession{});
    return id;
}

}  // namespace velmora::test
