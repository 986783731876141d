/*
 * Sets the server's lookup answer, asks for the relay through `relay_origin` or
 * `reflector_address`, and checks what is accepted, what is refused and how long either is
 * remembered. Each failure gives the same empty result, so the server's lookup counter is what
 * tells a fresh failure from a cached one. Environments are built anew for the calls but share the
 * fixture's cache and clock; `fresh_cache()` must come between two answers for the same server
 * text, or the first one would be returned again.
 */
#include <gtest/gtest.h>

#include "relay_servers.hpp"

namespace velmora::transport::test {
namespace {

using namespace std::chrono_literals;
using testing::run_async;

class RelayOriginTest : public RelayServers {
protected:
    // Inside the fixture this name hides the resolver's free function `look_up` from the shared
    // header.
    std::optional<RelayOrigin> look_up(std::string server_address) {
        return run_async(relay_origin(std::move(server_address), env()));
    }
    // Counts from the start of the server and is not reset by `fresh_cache()`, so tests with
    // several rounds compare it with an earlier reading.
    std::uint64_t lookups() const { return server->stats().lookups; }
};

TEST_F(RelayOriginTest, AcceptedAnswerIsKeptForTenMinutes) {
    answer_relay(R"({"relay":")" + relay_text() + R"(","reflector":"Relay.Velmora.Test:3478"})");
    // The reflector's host was sent in mixed case and is expected in lower case, with the port
    // split off as a number.
    const RelayOrigin expected{relay_text(), Reflector{"relay.velmora.test", 3478}};
    EXPECT_EQ(look_up(server_text()), expected);
    EXPECT_EQ(lookups(), 1u);

    // One second inside the 600 s for which an answer is kept.
    clock.advance(599s);
    EXPECT_EQ(look_up(server_text()), expected);
    EXPECT_EQ(lookups(), 1u);

    // The cache key is the text as given: another spelling of the server asks again.
    EXPECT_EQ(look_up(server_text() + "/"), expected);
    EXPECT_EQ(lookups(), 2u);

    // The first entry is now 601 s old and has expired, while the one stored under the spelling
    // with the slash is 2 s old. Asking with the first spelling therefore costs the third lookup.
    clock.advance(2s);
    EXPECT_EQ(look_up(server_text()), expected);
    EXPECT_EQ(lookups(), 3u);
}

TEST_F(RelayOriginTest, RefusedAnswersAreFailuresKeptForTenMinutes) {
    const std::string p = std::to_string(port);
    struct Case {
        std::string body;
        unsigned status = 200;
        std::string location = {};
    };
    // An accepted relay is a name below the server's own, over https, on the same port and without
    // a path; the first six cases each break one of these rules. The next five are wrong in the
    // shape of the answer. The last three carry a good body, so the status alone is the reason to
    // refuse them, and the redirect is not followed to its location.
    const std::vector<Case> cases = {
        {R"({"relay":"https://velmora.test:)" + p + R"("})"},          // the server itself
        {R"({"relay":"https://evilvelmora.test:)" + p + R"("})"},      // no dot before the server's name
        {R"({"relay":"https://relay.velmora.test:1"})"},               // another port
        {R"({"relay":"https://relay.velmora.test"})"},                 // the default port
        {R"({"relay":"http://relay.velmora.test:)" + p + R"("})"},     // not https
        {R"({"relay":"https://relay.velmora.test:)" + p + R"(/x"})"},  // a path
        {R"({"relay":null})"},
        {R"({"relay":["https://relay.velmora.test"]})"},
        {R"({"reflector":"relay.velmora.test:3478"})"},
        {R"([")" + relay_text() + R"("])"},
        {R"({"relay":")" + relay_text() + R"(",})"},  // not JSON
        {R"({"relay":")" + relay_text() + R"("})", 302, relay_text() + "v1/remote/relay-origin?accepts=alias"},
        {R"({"relay":")" + relay_text() + R"("})", 500},
        {R"({"relay":")" + relay_text() + R"("})", 404},
    };
    for (const auto& c : cases) {
        // All cases ask under the same server text, so the failure kept from the previous case
        // would otherwise answer for this one.
        fresh_cache();
        answer_relay(c.body, c.status, c.location);
        const auto before = lookups();
        EXPECT_EQ(look_up(server_text()), std::nullopt) << c.status << " " << c.body;
        EXPECT_EQ(look_up(server_text()), std::nullopt);
        // Two calls but one request: the second took the remembered failure.
        EXPECT_EQ(lookups(), before + 1) << "a failed lookup is not asked again within 10 minutes: " << c.body;
    }
    // Past the 600 s of the last case's entry. Its 404 is still set on the server, so the result
    // is empty again, but this time after a new request.
    clock.advance(601s);
    const auto before = lookups();
    EXPECT_EQ(look_up(server_text()), std::nullopt);
    EXPECT_EQ(lookups(), before + 1);
}

TEST_F(RelayOriginTest, ABadReflectorLeavesTheRelay) {
    // In turn: a host that is not the relay's, port 0, a port one above the 16-bit range, an empty
    // port and no port at all. Each costs the reflector alone; the relay in the same answer stays
    // usable.
    for (const std::string reflector : {"other.velmora.test:3478", "relay.velmora.test:0", "relay.velmora.test:65536",
                                        "relay.velmora.test:", "relay.velmora.test"}) {
        fresh_cache();
        answer_relay(R"({"relay":")" + relay_text() + R"(","reflector":")" + reflector + R"("})");
        EXPECT_EQ(look_up(server_text()), (RelayOrigin{relay_text(), std::nullopt})) << reflector;
    }
    fresh_cache();
    // A number where a text is expected is treated like a malformed reflector, not like a
    // malformed answer.
    answer_relay(R"({"relay":")" + relay_text() + R"(","reflector":3478})");
    EXPECT_EQ(look_up(server_text()), (RelayOrigin{relay_text(), std::nullopt}));
}

TEST_F(RelayOriginTest, BodyOfAtMost64KiB) {
    const std::string json = R"({"relay":")" + relay_text() + R"("})";
    // JSON allows blanks after the value, so they bring the body to exactly the limit without
    // changing its meaning. With a five-digit port the text has 45 bytes, and 65536 - 45 = 65491
    // blanks are added.
    answer_relay(json + std::string(kMaxRelayOriginBody - json.size(), ' '));
    EXPECT_EQ(look_up(server_text()), (RelayOrigin{relay_text(), std::nullopt}));

    fresh_cache();
    // One blank more. Cutting the body off at the limit would still leave valid JSON naming the
    // relay, so the empty result shows that a body too long is refused as a whole.
    answer_relay(json + std::string(kMaxRelayOriginBody + 1 - json.size(), ' '));
    EXPECT_EQ(look_up(server_text()), std::nullopt);
}

TEST_F(RelayOriginTest, AServerThatDoesNotAnswerInTimeIsAFailure) {
    ASSERT_TRUE(server->set_faults({.stall_lookup = true}));
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(runtime.run(relay_origin(server_text(), env_with({.relay_lookup = 300ms}))), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    // From here the server would answer properly, so an empty result below can only come from the
    // cache.
    ASSERT_TRUE(server->set_faults({}));
    // Under load the time-out may fire before the request reaches the server, so count only what follows.
    const auto asked = lookups();
    EXPECT_LE(asked, 1u);
    EXPECT_EQ(look_up(server_text()), std::nullopt) << "the time-out is remembered like any failure";
    EXPECT_EQ(lookups(), asked);
}

TEST_F(RelayOriginTest, LocalhostAndAddressServersAreNeverAsked) {
    const std::string p = std::to_string(port);
    // The addresses outside loopback need no server behind them, because the lookup is decided
    // from the text alone. Upper case, a closing slash and brackets must not hide what kind of
    // host it is.
    for (const std::string& s : std::vector<std::string>{"https://localhost:" + p, "https://LOCALHOST:" + p + "/",
                                                         "https://127.0.0.1:" + p, "https://10.1.2.3/",
                                                         "https://[::1]:" + p, "https://[2001:db8::1]/"})
        EXPECT_EQ(look_up(s), std::nullopt) << s;
    EXPECT_EQ(lookups(), 0u);
    // This name would normally be looked up; the scheme is the reason it is not.
    EXPECT_EQ(look_up("http://velmora.test:" + p), std::nullopt);
    EXPECT_EQ(lookups(), 0u);
}

TEST_F(RelayOriginTest, ReflectorAddressIsTheFirstIpv4Address) {
    answer_relay(R"({"relay":")" + relay_text() + R"(","reflector":"relay.velmora.test:3478"})");
    auto with_names = [&](Names names, std::chrono::milliseconds delay = {}) {
        Environment e = env_with({.reflector_resolve = 300ms});
        // The server's own name must resolve too, or the lookup before the reflector's resolution
        // would fail.
        names.emplace("velmora.test", address("127.0.0.1"));
        e.resolver = resolver_of(std::move(names), delay);
        return e;
    };
    Environment mixed = with_names({{"relay.velmora.test", {asio::ip::make_address("::1"), asio::ip::make_address("127.0.0.9"),
                                                            asio::ip::make_address("127.0.0.8")}}});
    EXPECT_EQ(runtime.run(reflector_address(server_text(), mixed)),
              asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.9"), 3478));

    EXPECT_EQ(runtime.run(reflector_address(server_text(), with_names({{"relay.velmora.test", address("::1")}}))),
              std::nullopt);
    // The relay's name is missing from the table, so resolving fails and gives an empty result,
    // not an error.
    EXPECT_EQ(runtime.run(reflector_address(server_text(), with_names({}))), std::nullopt);
    // The cached answer makes the slow resolver the only wait, bounded by the limit.
    EXPECT_EQ(runtime.run(reflector_address(server_text(), with_names({{"relay.velmora.test", address("127.0.0.9")}}, 2s))),
              std::nullopt);
    // Four calls with four environments and one request: they share the cache, and resolving the
    // reflector again does not ask the server again.
    EXPECT_EQ(lookups(), 1u);
}

}  // namespace
}  // namespace velmora::transport::test
