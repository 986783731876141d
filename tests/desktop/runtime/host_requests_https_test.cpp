// The Host's POSTs and the end of a Viewer session against the development server's routes over
// real HTTPS with the run's test CA.

#include <gtest/gtest.h>

#include "desktop/runtime/host_requests.hpp"
#include "support/devserver.hpp"

namespace velmora::desktop::runtime {
namespace {

// Follows one Host credential through an accepted event, a malformed one and a refused one, and
// reads the server's own records to see what was stored.
TEST(HostPostHttps, ASessionEventReachesTheServerWithTheHostsCredentials) {
    auto server = testing::start_devserver(testing::with_hooks());
    const std::string tenant(testing::kTenantId), host(testing::kHostId);
    HostConfig config{server->origin(), tenant, host, SecretBytes(testing::kHostSecret)};
    const std::string path = "/v1/remote/hosts/" + host + "/sessions/s-1/events";
    const json::Value event = json::object({{"kind", "session.started"}, {"detail", "Peer identity verified"}});
    const auto transport = https_transport();

    auto posted = host_post(config, transport, path, event);
    ASSERT_TRUE(posted) << retry::debug_text(posted.error());
    EXPECT_TRUE(posted->is_object());
    auto records = server->host_records(tenant, host);
    ASSERT_EQ(records->events.size(), 1u);
    EXPECT_EQ(records->events[0].session, "s-1");
    EXPECT_EQ(records->events[0].kind, "session.started");

    // Without the detail member the server answers 400. host_post classes that as Transient,
    // unlike the 401 below, which is Rejected.
    EXPECT_EQ(retry::debug_text(host_post(config, transport, path, json::object({{"kind", "session.started"}})).error()),
              "Transient(Host server returned 400 Bad Request)");
    // Changing the config in place is enough, because host_post takes the credential from it on
    // each call.
    config.credential = SecretBytes(std::string_view("host-secret-wrong"));
    EXPECT_EQ(retry::debug_text(host_post(config, transport, path, event).error()), "Rejected(401)");
    // Still the one event from the first post: neither the malformed nor the refused one was
    // recorded.
    EXPECT_EQ(server->host_records(tenant, host)->events.size(), 1u);
}

TEST(EndServerSessionHttps, EndsTheSessionOnTheServerAndForgetsItsToken) {
    auto server = testing::start_devserver(testing::with_hooks());
    // Both sessions are bound to the same viewer and Host, so the only difference between the two
    // ends below is the token each is sent with.
    for (const char* id : {"session-1", "session-2"})
        server->accounts().bind_session(id, std::string(testing::kViewerUser), std::string(testing::kTenantId),
                                        std::string(testing::kHostId));
    Runtime rt;
    *rt.server_url.lock() = server->origin();
    *rt.sign_in_token.lock() = SecretBytes(testing::kViewerToken);
    // A session access token this server never issued: the end is refused, the token forgotten all the same.
    rt.session_tokens.lock()->emplace("session-2", SecretBytes(std::string_view("an-access-token")));
    const auto transport = https_transport();
    // No session token is stored for session-1, so its request goes out with the sign-in token and
    // the server accepts it.
    end_server_session(rt, transport, "session-1");
    end_server_session(rt, transport, "session-2");
    EXPECT_TRUE(rt.session_tokens.lock()->empty());
    auto ended = server->ended_sessions();
    // Two ends were requested and one was recorded, so the end of session-2 really was refused and
    // its token was dropped in spite of that.
    ASSERT_EQ(ended->size(), 1u);
    EXPECT_EQ((*ended)[0].session, "session-1");
    EXPECT_EQ((*ended)[0].user, testing::kViewerUser);
}

}  // namespace
}  // namespace velmora::desktop::runtime
