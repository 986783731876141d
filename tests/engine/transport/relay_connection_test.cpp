/*
 * Runs whole relay connections between a Viewer and a Host over loopback servers, and tells from
 * the servers' counters which of them carried the session and how often a relay was looked up.
 * `env()` hands the fixture's clock, cache and resolver to the code under test, so calls within
 * one test share earlier answers until `fresh_cache()` drops them. A session has two ends and so
 * costs two relay openings, which is why the expected counts move in steps of two. Faults are set
 * on a server before the connection they should affect, and time limits of minutes are passed by
 * moving the clock.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "relay_connection_fixture.hpp"
#include "support/freed_memory.hpp"

namespace velmora::transport::test {
namespace {

using namespace std::chrono_literals;
using testing::host_headers;
using testing::run_async;
using testing::viewer_headers;

// Both ends at the same time, as a Viewer and a Host would.
asio::awaitable<Ends> connect_together(std::string server, std::string session, Environment env) {
    using namespace asio::experimental::awaitable_operators;
    // `&&` finishes when both operands have finished and yields a pair of results. A failed
    // connection is a returned value, not an exception, so it does not cancel the other end and
    // both outcomes reach the caller. Server and session are parameters held by value in this
    // coroutine's frame, which outlives both operands.
    auto [viewer, host] = co_await (connect_relay(server, session, viewer_headers(), env) &&
                                    connect_relay(server, session, host_headers(), env));
    co_return Ends(std::move(viewer), std::move(host));
}

TEST_F(RelayConnectionTest, WithoutARelayOriginTheServerItselfRelays) {
    // Replaces the answer naming the relay that the fixture's set-up left on the server; it must
    // happen before the first lookup, whose outcome is cached.
    answer_relay(R"({"relay":null})");
    expect_session_works(server_text(), env());
    EXPECT_EQ(server->stats().relay_openings, 2u);
    EXPECT_EQ(relay->stats().connections, 0u);
}

TEST_F(RelayConnectionTest, BothEndsMayConnectAtTheSameTime) {
    auto [viewer, host] = runtime.run(connect_together(server_text(), "session-1", env()));
    ASSERT_TRUE(viewer) << viewer.error().chain();
    ASSERT_TRUE(host) << host.error().chain();
    EXPECT_TRUE(runtime.run(exchange(*viewer, *host)));
    // Two lookups at the same time may both ask; both then use the relay.
    EXPECT_LE(server->stats().lookups, 2u);
    // Exactly two, even if both ends asked: a second lookup must not cost a second opening or send
    // one end to the server.
    EXPECT_EQ(relay->stats().relay_openings, 2u);
}

TEST_F(RelayConnectionTest, AddressServersAreTheirOwnRelayWithoutALookup) {
    expect_session_works("https://127.0.0.1:" + std::to_string(port) + "/", env());
    // No resolver entry is needed for "localhost": the system resolver answers it.
    Environment system = env();
    // The test resolver knows just the velmora names and would answer `kNoAddress` for
    // "localhost", so it is taken out here.
    system.resolver = {};
    expect_session_works("https://localhost:" + std::to_string(port), system);
    EXPECT_EQ(server->stats().lookups, 0u);
    // Two sessions with two ends each, the first by address and the second by name.
    EXPECT_EQ(server->stats().relay_openings, 4u);
}

TEST_F(RelayConnectionTest, Ipv6LoopbackServer) {
    // Port 0 lets the system choose a free port, which is read back from the endpoint below. The
    // counters checked are this server's own, not those of the fixture's server.
    auto v6 = testing::start_devserver(testing::with_hooks({.listen = "[::1]:0"}));
    Environment system = env();
    system.resolver = {};
    expect_session_works("https://[::1]:" + std::to_string(v6->endpoint().port()), system);
    EXPECT_EQ(v6->stats().relay_openings, 2u);
}

TEST_F(RelayConnectionTest, ALookedUpRelayIsUsedAndTheServerIsNotContactedForTheSession) {
    expect_session_works(server_text(), env());
    EXPECT_EQ(relay->stats().relay_openings, 2u);
    EXPECT_EQ(server->stats().relay_openings, 0u);
    // One lookup for two ends: the end that came second took the answer from the cache.
    EXPECT_EQ(server->stats().lookups, 1u);
}

TEST_F(RelayConnectionTest, ARelayRefusingTheCredentialsEndsTheAttempt) {
    // These two statuses concern the credentials, so the attempt ends with the relay's own answer.
    // The 503 in the next test is treated as a failing relay instead and leads to the server.
    for (unsigned status : {401u, 403u}) {
        fresh_cache();
        ASSERT_TRUE(relay->set_faults({.refuse_relay = status}));
        // The relay's counter runs on through both rounds, so the round is measured from here.
        const auto relay_before = relay->stats().relay_openings;
        auto viewer = runtime.run(connect_relay(server_text(), "session-1", viewer_headers(), env()));
        ASSERT_FALSE(viewer);
        EXPECT_EQ(viewer.error().message(),
                  status == 401 ? "HTTP error: 401 Unauthorized" : "HTTP error: 403 Forbidden");
        EXPECT_EQ(server->stats().relay_openings, 0u) << "no fall-back to the server";
        // The cache still names the relay: the next attempt goes there again, without a lookup.
        const auto lookups = server->stats().lookups;
        EXPECT_FALSE(runtime.run(connect_relay(server_text(), "session-1", viewer_headers(), env())));
        // A refused opening is counted too: one for the first attempt and one for the repeat make
        // two.
        EXPECT_EQ(relay->stats().relay_openings, relay_before + 2);
        EXPECT_EQ(server->stats().lookups, lookups);
    }
}

TEST_F(RelayConnectionTest, AFailingRelayFallsBackToTheServerAndIsAvoidedForFiveMinutes) {
    struct Fault {
        const char* what;
        devserver::Faults faults;
    };
    // The two faults fail in different ways: a stalled relay is given up when the time limit
    // passes, while a 503 is an answer and needs no waiting. Both must end in the same state of
    // the cache.
    for (const auto& [what, faults] : {Fault{"stalled", {.stall_relay = true}}, Fault{"refusing", {.refuse_relay = 503}}}) {
        SCOPED_TRACE(what);
        fresh_cache();
        ASSERT_TRUE(relay->set_faults(faults));
        const auto server_before = server->stats().relay_openings;
        const auto started = std::chrono::steady_clock::now();
        // The shortened limit ends the stalled case after 300 ms. The sessions further down use
        // the ordinary limits again, since by then the relay is either avoided or working.
        expect_session_works(server_text(), env_with({.relay_connect = 300ms}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
        EXPECT_EQ(server->stats().relay_openings, server_before + 2);

        const auto lookups = server->stats().lookups;
        const auto relay_openings = relay->stats().relay_openings;
        // The clock moves without any waiting, and the entry is now 299 s old, one second inside
        // its 300 s. The relay's fault is still set, but the unchanged relay counter shows that
        // nobody went there.
        clock.advance(299s);
        expect_session_works(server_text(), env());
        EXPECT_EQ(server->stats().lookups, lookups) << "the empty entry stands for 300 s";
        EXPECT_EQ(relay->stats().relay_openings, relay_openings);

        // 299 s and 2 s make 301 s, just past the entry's life. The fault is lifted before the
        // next session so that the relay can carry it once it has been looked up again.
        clock.advance(2s);
        ASSERT_TRUE(relay->set_faults({}));
        expect_session_works(server_text(), env());
        EXPECT_EQ(server->stats().lookups, lookups + 1) << "after 300 s the relay is looked up again";
        EXPECT_EQ(relay->stats().relay_openings, relay_openings + 2);
    }
}

TEST_F(RelayConnectionTest, TheCredentialsLeaveNoCopyInFreedMemory) {
    // Made before the watches: building them leaves copies of their own.
    Headers viewer_credentials = viewer_headers(), host_credentials = host_headers();
    testing::FreedMemoryWatch token(testing::kViewerToken), secret(testing::kHostSecret);
    {
        auto viewer = runtime.run(connect_relay(server_text(), "session-1", std::move(viewer_credentials), env()));
        auto host = runtime.run(connect_relay(server_text(), "session-1", std::move(host_credentials), env()));
        ASSERT_TRUE(viewer && host);
        EXPECT_TRUE(runtime.run(exchange(*viewer, *host)));
    }
    // Read after the block above has destroyed both connections, so memory freed while they are
    // taken down is included.
    EXPECT_EQ(token.leaks(), 0u);
    EXPECT_EQ(secret.leaks(), 0u);
    // Shows that the watch saw memory being freed at all; without this a count of zero leaks would
    // prove nothing.
    EXPECT_GT(token.freed(), 0u);
}

TEST_F(RelayConnectionTest, WritePacketRefusesWhatThePeerWouldRefuse) {
    auto [viewer, host] = runtime.run(connect_both(server_text(), "session-1", env()));
    ASSERT_TRUE(viewer && host);
    // One byte over the limit: 65536 where 65535 is the largest message. The refusal comes from
    // the sending side, before anything reaches the peer, which is why the exchange below still
    // works.
    const Packet too_large(kMaxRelayMessage + 1);
    auto s = runtime.run(write_packet(*viewer, too_large));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), kOversizedPacket);
    // The connection is still whole.
    EXPECT_TRUE(runtime.run(exchange(*viewer, *host)));
}

// The desktop program's web views start helper programs at any moment. A connection one of them
// inherited stayed open after its own side let go of it, and the peer waited for ever.
TEST_F(RelayConnectionTest, APeerLearnsOfTheEndThoughAProgramWasStartedMeanwhile) {
    auto [viewer, host] = runtime.run(connect_both(server_text(), "session-1", env()));
    ASSERT_TRUE(viewer) << viewer.error().chain();
    ASSERT_TRUE(host) << host.error().chain();
    ASSERT_TRUE(runtime.run(exchange(*viewer, *host)));
    char name[] = "sleep", seconds[] = "60";
    char* argv[] = {name, seconds, nullptr};
    pid_t child = 0;
    // Started while both connections are open and without file actions, so the child inherits each
    // descriptor that is not marked close-on-exec.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);
    { RelayConnection gone = std::move(*host); }
    // The child sleeps for 60 s, far longer than the 10 s allowed here, so a socket it had
    // inherited would keep the connection open until the time-out. It is killed and reaped before
    // the assertions, because a failing ASSERT returns at once and would leave it running.
    auto end = runtime.run(with_timeout(read_packet(*viewer), 10s));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Two layers of result: the outer one is empty if the time ran out, the inner one is the
    // outcome of the read and must be an error, since no packet was sent.
    ASSERT_TRUE(end) << "the Viewer's end was not told that the Host's end went";
    EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace velmora::transport::test
