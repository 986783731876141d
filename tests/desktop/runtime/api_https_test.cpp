// The proxy's HTTPS transport against the development server, over loopback with the run's test CA.

#include <gtest/gtest.h>

#include "desktop/runtime/api_proxy.hpp"
#include "support/devserver.hpp"

namespace velmora::desktop::runtime {
namespace {

TEST(ApiOverHttps, ReachesTheServerAndReadsItsRefusals) {
    auto server = testing::start_devserver();
    Runtime rt;
    *rt.server_url.lock() = server->origin();
    const auto transport = https_transport();
    auto lookup = call_api(rt, transport, "GET", "/v1/remote/relay-origin?accepts=alias", std::nullopt);
    ASSERT_TRUE(lookup) << lookup.error().message();
    ASSERT_TRUE(lookup->is_object());
    EXPECT_TRUE(lookup->find("relay") != nullptr);
    auto missing = call_api(rt, transport, "GET", "/v1/no-such-route", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("API_ERROR:404:")) << missing.error().message();
    // Nothing listens on the server's port any more: the client's own error comes back.
    const std::string origin = server->origin();
    server.reset();
    auto refused = call_api(rt, transport, "GET", "/v1/remote/relay-origin?accepts=alias", std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message().starts_with("API_ERROR")) << refused.error().message();
}

}  // namespace
}  // namespace velmora::desktop::runtime
