// The development server's Host and session routes: what each accepts, what it
// answers and what it keeps; the refusals are in remote_api_refusals_test.cpp.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <thread>

#include "engine/security/envelope.hpp"
#include "remote_api_support.hpp"

namespace velmora::devserver {
namespace {

using namespace std::chrono_literals;
using testing::kHostId;
using testing::kTenantId;

// Starts a fresh server with the test hooks on for each test and talks to it over HTTPS through
// one client. Tests act as the Host or the Viewer by the headers they pass, then read back what
// the server kept with direct calls on the server object. Nothing carries over between tests, so
// counts and versions start from zero in each.
class RemoteApiTest : public ::testing::Test {
protected:
    testing::HttpAnswer call(http::verb method, std::string target, std::string body = {}, HeaderList headers = {}) {
        return client.call(method, std::move(target), std::move(body), std::move(headers));
    }
    // The body has to be valid JSON, since the parse result is dereferenced at once; tests call
    // this on answers they expect to carry a JSON body.
    json::Value json_of(const testing::HttpAnswer& answer) { return *json::from_text<json::Value>(answer.body); }

    // Declared before the client because the client's initializer reads the server's origin;
    // members are also destroyed in reverse order, so the client goes before the server it talks
    // to.
    std::unique_ptr<DevServer> server = testing::start_devserver(testing::with_hooks());
    RemoteApiClient client{server->origin()};
};

TEST_F(RemoteApiTest, AWaitForAnotherVersionIsAnsweredAtOnceAndOneForTheSameIsHeldUntilItMoves) {
    using namespace asio::experimental::awaitable_operators;
    // A fresh Host is at version 0, so -1 can't match and the answer comes without a hold.
    auto first = call(http::verb::get, host_path("/wait?seen=-1"), {}, host_auth());
    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(first.body, R"({"version":0})");

    // Whether the wake comes before or after the poll arrives, the answer is the new version.
    auto poll = testing::https_request(server->origin(), http::verb::get, host_path("/wait?seen=0"), {}, host_auth());
    // The pause gives the poll time to be parked at the server first, which exercises the held
    // path; the version asserted below does not depend on it.
    auto wake = [&]() -> asio::awaitable<Result<std::int64_t>> {
        asio::steady_timer pause(co_await asio::this_coro::executor, 100ms);
        co_await pause.async_wait(transport::use_tuple);
        co_return server->wake_host(std::string(kTenantId), std::string(kHostId));
    };
    // Both coroutines run concurrently and the run returns when both are done, one result from
    // each. Run one after the other, the poll would sit out its hold before the wake was made.
    auto [held, woken] = client.runtime.run(std::move(poll) && wake());
    ASSERT_TRUE(held) << held.error().chain();
    ASSERT_TRUE(woken);
    EXPECT_EQ(*woken, 1);
    EXPECT_EQ(held->status, 200u);
    EXPECT_EQ(held->body, R"({"version":1})");
    // The answered poll has to leave the list of held waits, or each wake would leave an entry
    // behind.
    EXPECT_EQ(*server->held_waits(std::string(kTenantId), std::string(kHostId)), 0u);
}

TEST(RemoteApiHold, AWaitNothingMovesIsAnsweredWithTheSameVersionAfterTheHold) {
    devserver::Options options = testing::with_hooks();
    // Shortens the hold so that the test runs it out quickly; with no wake, version 0 is still
    // current when it ends, and running out is a normal 200, not an error.
    options.wait_hold = 200ms;
    auto server = testing::start_devserver(options);
    RemoteApiClient client(server->origin());
    auto answer = client.call(http::verb::get, host_path("/wait?seen=0"), {}, host_auth());
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, R"({"version":0})");
}

TEST_F(RemoteApiTest, SessionEventsAreKeptPerHostInOrder) {
    EXPECT_EQ(call(http::verb::post, host_path("/sessions/s-1/events"), kEventBody, host_auth()).status, 200u);
    const std::string dropped = R"({"detail":"Session ended","droppedSecondsAgo":1.5,"kind":"session.interrupted"})";
    // The session id is percent-encoded in the path and kept decoded: "s%202" here is read back as
    // "s 2" below.
    auto answer = call(http::verb::post, host_path("/sessions/s%202/events"), dropped, host_auth());
    EXPECT_EQ(answer.status, 200u);
    EXPECT_EQ(answer.body, "{}");

    auto records = server->host_records(std::string(kTenantId), std::string(kHostId));
    ASSERT_TRUE(records);
    ASSERT_EQ(records->events.size(), 2u);
    EXPECT_EQ(records->events[0].session, "s-1");
    EXPECT_EQ(records->events[0].kind, "session.started");
    EXPECT_EQ(records->events[0].detail, "Peer identity verified");
    // The first event's body had no droppedSecondsAgo, which is kept as an absent value rather
    // than as zero.
    EXPECT_FALSE(records->events[0].dropped_seconds_ago);
    EXPECT_EQ(records->events[1].session, "s 2");
    EXPECT_EQ(records->events[1].dropped_seconds_ago, 1.5);
    // The same host id under another tenant has its own records, and a pair nothing was posted to
    // reads as empty, not as a failure.
    EXPECT_TRUE(server->host_records("tenant-2", std::string(kHostId))->events.empty());
}

TEST_F(RemoteApiTest, AHeartbeatIsKeptAndAnsweredWithTheHostsSignedPolicy) {
    auto answer = call(http::verb::post, host_path("/heartbeat"), kHeartbeatBody, host_auth());
    ASSERT_EQ(answer.status, 200u);
    // Until a policy is set, the member is present as null, so a Host can tell "no policy" from a
    // malformed answer.
    EXPECT_EQ(answer.body, R"({"policy":null,"sessions":[]})");

    security::Policy policy;
    policy.version = 1;
    policy.tenant_id = kTenantId;
    policy.client_id = "client-1";
    policy.host_id = kHostId;
    policy.mode = "AskFirst";
    policy.revision = 3;
    policy.expires_at = 1'900'000'000;
    ASSERT_TRUE(server->set_host_policy(std::string(kTenantId), std::string(kHostId), policy));
    // The second heartbeat differs from the first by its empty vitals object, which is accepted,
    // and its answer is the first one to carry the policy.
    answer = call(http::verb::post, host_path("/heartbeat"), with_member(kHeartbeatBody, "vitals", "{}"), host_auth());
    ASSERT_EQ(answer.status, 200u);
    const json::Value reply = json_of(answer);
    ASSERT_TRUE(reply.find("policy") && reply.find("policy")->is_string()) << answer.body;
    // The policy travels as signed text inside the JSON string, so it is opened with the issuer's
    // public side and compared whole: a field lost on the way would show.
    auto opened = security::open_signed_policy(*reply.find("policy")->as_string(), server->signer().issuer_key());
    ASSERT_TRUE(opened) << opened.error().chain();
    EXPECT_EQ(*opened, policy);

    auto records = server->host_records(std::string(kTenantId), std::string(kHostId));
    ASSERT_EQ(records->heartbeats.size(), 2u);
    // Both sides are parsed and written again, so spacing in the constant does not matter. Index 0
    // is the heartbeat sent before vitals was changed, which also checks the order.
    EXPECT_EQ(json::to_text(records->heartbeats[0]), json::to_text(*json::from_text<json::Value>(kHeartbeatBody)));
}

TEST_F(RemoteApiTest, AnInventoryRecordIsKept) {
    EXPECT_EQ(call(http::verb::post, host_path("/inventory"), kInventoryBody, host_auth()).status, 200u);
    auto records = server->host_records(std::string(kTenantId), std::string(kHostId));
    ASSERT_EQ(records->inventories.size(), 1u);
    EXPECT_EQ(*records->inventories[0].find("machineName")->as_string(), "pc-1");
}

TEST_F(RemoteApiTest, AFullInventoryRecordWithAZoneWestOfUtcIsKept) {
    // An offset of -300 minutes is five hours behind UTC, so a check that took offsets as unsigned
    // would refuse this body. The wake and firewall members are filled in as well, to have the
    // nested shapes accepted together.
    const std::string body = with_member(
        with_member(with_member(kInventoryBody, "timeZone", R"({"id":"America/New_York","offsetMinutes":-300})"),
                    "wake", R"([{"ipv4":"10.0.0.5","mac":"AA-BB-CC-DD-EE-FF","prefix":24}])"),
        "firewall", R"({"profiles":[{"enabled":true,"name":"Domain"}],"status":"ok"})");
    EXPECT_EQ(call(http::verb::post, host_path("/inventory"), body, host_auth()).status, 200u);
}

TEST_F(RemoteApiTest, AViewerEndsItsOwnSessionOnce) {
    // No connect is made in this test, so the session is bound by hand to its Viewer and Host; the
    // end route needs to know whose session it is.
    server->accounts().bind_session("session-1", std::string(testing::kViewerUser), std::string(kTenantId),
                                    std::string(kHostId));
    // Ending is idempotent: the repeat is answered 200 like the first, while the list read
    // afterwards holds one entry and not two.
    for (int i = 0; i < 2; ++i) {
        auto answer = call(http::verb::post, "/v1/remote/sessions/session-1/end", "{}", viewer_auth());
        EXPECT_EQ(answer.status, 200u) << answer.body;
    }
    auto ended = server->ended_sessions();
    ASSERT_TRUE(ended);
    ASSERT_EQ(ended->size(), 1u);
    EXPECT_EQ((*ended)[0].session, "session-1");
    EXPECT_EQ((*ended)[0].user, testing::kViewerUser);
}

TEST_F(RemoteApiTest, TheTestHooksOverHttpWakeAndReadBack) {
    EXPECT_EQ(call(http::verb::post, host_path("/sessions/s-1/events"), kEventBody, host_auth()).status, 200u);
    const std::string host = R"({"tenantId":"tenant-1","hostId":"host-1"})";
    // The hook routes take the Host in the body and are called without credentials. The answer is
    // version 1, which also shows that the event posted before it did not move the version.
    auto woken = call(http::verb::post, "/v1/test/hosts/wake", host);
    EXPECT_EQ(woken.body, R"({"version":1})");
    // Asking with -1 reads the current version without being held, so it serves as a plain query
    // here.
    EXPECT_EQ(call(http::verb::get, host_path("/wait?seen=-1"), {}, host_auth()).body, R"({"version":1})");
    auto records = json_of(call(http::verb::post, "/v1/test/hosts/records", host));
    // An event without droppedSecondsAgo is written without that member, not with a null.
    EXPECT_EQ(json::to_text(*records.find("events")),
              R"([{"detail":"Peer identity verified","kind":"session.started","session":"s-1"}])");
    EXPECT_EQ(call(http::verb::get, "/v1/test/ended-sessions").body, R"({"sessions":[]})");
    // A hook body that lacks hostId is refused as malformed instead of waking some default Host.
    EXPECT_EQ(call(http::verb::post, "/v1/test/hosts/wake", R"({"tenantId":"tenant-1"})").status, 400u);
}

TEST(RemoteApiWithoutHooks, ServesTheRoutesButNoHooks) {
    auto server = testing::start_devserver();
    RemoteApiClient client(server->origin());
    EXPECT_EQ(client.call(http::verb::post, host_path("/sessions/s-1/events"), kEventBody, host_auth()).status, 200u);
    // With the hooks off their paths answer 404, as if they did not exist, though the Host's own
    // routes work.
    EXPECT_EQ(client.call(http::verb::post, "/v1/test/hosts/wake", R"({"tenantId":"tenant-1","hostId":"host-1"})").status,
              404u);
    // The direct calls are closed by the same switch, and fail with a fixed message instead of
    // acting on the Host.
    auto woken = server->wake_host(std::string(kTenantId), std::string(kHostId));
    ASSERT_FALSE(woken);
    EXPECT_EQ(woken.error().message(), kHooksDisabled);
    EXPECT_FALSE(server->host_records(std::string(kTenantId), std::string(kHostId)));
}

}  // namespace
}  // namespace velmora::devserver
