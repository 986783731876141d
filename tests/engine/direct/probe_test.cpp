/*
 * Runs gather_candidates against UDP reflectors and checks which addresses come back, in what
 * order, and how many requests it took to get them. A test creates a Runtime first and a reflector
 * on its io context second, then blocks in rt.run until the gathering coroutine ends; the
 * reflector's own coroutine makes progress on that same context meanwhile. ScriptedReflector lets
 * a test choose the exact datagrams for each request, while the development server's reflector
 * supplies genuine answers. The last test needs a private network, because a loopback reflector
 * yields no local candidate.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/direct/probe.hpp"
#include "support/async.hpp"
#include "support/netns.hpp"
#include "tools/devserver/reflector.hpp"

namespace velmora::direct {
namespace {

using testing::Runtime;
using namespace std::chrono_literals;

udp::endpoint ep(const char* address, std::uint16_t port) { return {asio::ip::make_address(address), port}; }

// A reflector that answers as its script says: for request n (from 1) the
// datagrams to send back, each from the reflector's socket or from another one.
struct Answer {
    std::vector<std::uint8_t> bytes;
    bool from_other_socket = false;
};
using Script = std::function<std::vector<Answer>(int n, const ReflectorNonce& nonce, const udp::endpoint& source)>;

// Must be declared after the Runtime whose context it uses, so that its sockets are destroyed
// before that context. The detached coroutine works on this object's members, so the object has to
// stay in place while the context runs.
class ScriptedReflector {
public:
    // Port 0 lets the kernel pick free ports, and endpoint() reads the chosen one back. Both
    // sockets share one address, so a datagram from other_ differs from a proper one in its source
    // port alone.
    ScriptedReflector(asio::io_context& io, Script script, const char* address = "127.0.0.1")
        : socket_(io, ep(address, 0)), other_(io, ep(address, 0)), script_(std::move(script)) {
        asio::co_spawn(io, serve(), asio::detached);
    }
    udp::endpoint endpoint() const { return socket_.local_endpoint(); }
    int requests() const { return requests_; }

private:
    asio::awaitable<void> serve() {
        std::array<std::uint8_t, 256> buffer{};
        for (;;) {
            udp::endpoint source;
            // Errors arrive as a value, not an exception. Closing the socket therefore ends the
            // loop through ec, and that exit reads coroutine locals, no members.
            auto [ec, n] = co_await socket_.async_receive_from(asio::buffer(buffer), source, transport::use_tuple);
            if (ec) co_return;
            auto nonce = read_reflector_request(std::span(buffer.data(), n));
            if (!nonce) continue;
            // Datagrams that do not parse as a request are not counted, so n is 1 for the first
            // valid one. The returned vector lives until the loop ends, which keeps a.bytes alive
            // across every awaited send.
            for (const Answer& a : script_(++requests_, *nonce, source))
                co_await (a.from_other_socket ? other_ : socket_)
                    .async_send_to(asio::buffer(a.bytes), source, transport::use_tuple);
        }
    }
    udp::socket socket_, other_;
    Script script_;
    int requests_ = 0;
};

// An address from a range reserved for documentation. No interface in these tests has it, so a
// candidate equal to kPublic must have come out of a reflector's answer.
const SocketAddress kPublic = to_socket_address(ep("203.0.113.7", 4000));

// Echoes the nonce but reports the fixed public address whatever the real source was, which
// imitates address translation.
std::vector<std::uint8_t> good_answer(const ReflectorNonce& nonce) {
    return reflector_answer(nonce, ep("203.0.113.7", 4000));
}

TEST(ReflectorProbe, LoopbackServerGivesOnlyTheLoopbackCandidateAndSendsNothing) {
    Runtime rt;
    ScriptedReflector reflector(rt.io(), [](int, const ReflectorNonce& n, const udp::endpoint&) {
        return std::vector<Answer>{{good_answer(n)}};
    });
    auto got = rt.run(gather_candidates(reflector.endpoint(), true));
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_EQ(got->candidates.size(), 1u);
    const udp::endpoint only = to_endpoint(got->candidates[0]);
    EXPECT_EQ(only.address().to_string(), "127.0.0.1");
    EXPECT_NE(only.port(), 0);
    EXPECT_TRUE(got->socket.valid());
    // The session's direct socket: a program the desktop starts meanwhile must not keep its port.
    EXPECT_TRUE(::fcntl(got->socket.get(), F_GETFD) & FD_CLOEXEC);
    // Keeps the context running for another 50 ms, so that a request sent by mistake would be
    // received and counted before the zero is checked.
    rt.run([]() -> asio::awaitable<int> {
        asio::steady_timer t(co_await asio::this_coro::executor, 50ms);
        co_await t.async_wait(transport::use_tuple);
        co_return 0;
    }());
    EXPECT_EQ(reflector.requests(), 0);
}

TEST(ReflectorProbe, IgnoresEveryMalformedAnswerAndTakesTheGoodOneAfterThem) {
    Runtime rt;
    ScriptedReflector reflector(rt.io(), [](int, const ReflectorNonce& n, const udp::endpoint&) {
        auto good = good_answer(n);
        ReflectorNonce other = n;
        // One flipped bit is enough to make this an answer to some other request.
        other[3] ^= 1;
        auto wrong_nonce = good_answer(other);
        auto wrong_magic = good;
        wrong_magic[7] = 'Y';
        auto v4_long = good;  // family 4 with 16 address bytes
        // The port sits in bytes 25 and 26, so the address starts at 27: 27 + 16 = 43 bytes,
        // against 27 + 4 = 31 for a proper family 4 answer.
        v4_long.resize(43);
        auto v6_short = good;  // family 6 with 4 address bytes
        v6_short[24] = 6;
        auto trailing = good;
        trailing.push_back(0);
        auto port_zero = good;
        // Port 4000 is 0x0FA0, with neither byte zero, so both must be cleared.
        port_zero[25] = port_zero[26] = 0;
        std::vector<std::uint8_t> oversized(200, 0);
        // Begins with a complete valid answer, so its length is the sole thing wrong with it.
        std::copy(good.begin(), good.end(), oversized.begin());
        // The good answer goes last, behind eight bad ones. A request count of 1 then shows that
        // bad datagrams did not use up the attempt or trigger another send.
        return std::vector<Answer>{{good, true},  {wrong_nonce}, {wrong_magic}, {v4_long}, {v6_short},
                                   {trailing},    {port_zero},   {oversized},   {good}};
    });
    auto got = rt.run(gather_candidates(reflector.endpoint(), false));
    ASSERT_TRUE(got) << got.error().chain();
    // The local address toward a loopback reflector is none, so only the public one is listed.
    ASSERT_EQ(got->candidates.size(), 1u);
    EXPECT_EQ(got->candidates[0], kPublic);
    EXPECT_EQ(reflector.requests(), 1);
}

TEST(ReflectorProbe, WaitsForAnAnswerToTheSecondRequest) {
    Runtime rt;
    ScriptedReflector reflector(rt.io(), [](int n, const ReflectorNonce& nonce, const udp::endpoint&) {
        if (n == 1) return std::vector<Answer>{};
        return std::vector<Answer>{{good_answer(nonce)}};
    });
    // Taken before the run, so the measured time includes the whole first wait, which nothing
    // answers.
    const auto start = std::chrono::steady_clock::now();
    auto got = rt.run(gather_candidates(reflector.endpoint(), false, {.wait_step = 100ms}));
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    EXPECT_EQ(got->candidates, std::vector<SocketAddress>{kPublic});
    EXPECT_EQ(reflector.requests(), 2);
}

TEST(ReflectorProbe, SilentReflectorAndOnlyLoopbackTowardItFailsAfterThreeRequests) {
    Runtime rt;
    ScriptedReflector reflector(rt.io(), [](int, const ReflectorNonce&, const udp::endpoint&) {
        return std::vector<Answer>{};
    });
    // Short steps keep the three unanswered waits brief. With neither a public nor a local address
    // to list, the result is an error, not an empty list.
    auto got = rt.run(gather_candidates(reflector.endpoint(), false, {.wait_step = 20ms}));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kNoDirectAddress);
    EXPECT_EQ(reflector.requests(), 3);
}

TEST(ReflectorProbe, SendErrorEndsTheProbeAtOnce) {
    // Broadcast without SO_BROADCAST is refused by the kernel at the first send;
    // with 10 s steps a second attempt would outlast the run's limit.
    Runtime rt;
    auto got = rt.run(gather_candidates(ep("255.255.255.255", 9), false, {.wait_step = 10s}), 3s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), kNoDirectAddress);
}

TEST(ReflectorProbe, DevelopmentServerReflectorAnswersWithTheSourceItSaw) {
    Runtime rt;
    auto service = devserver::ReflectorService::open(rt.io(), ep("127.0.0.1", 0));
    ASSERT_TRUE(service) << service.error().chain();
    auto got = rt.run(gather_candidates((*service)->endpoint(), false));
    ASSERT_TRUE(got) << got.error().chain();
    ASSERT_EQ(got->candidates.size(), 1u);
    const udp::endpoint seen = to_endpoint(got->candidates[0]);
    EXPECT_EQ(seen.address().to_string(), "127.0.0.1");
    EXPECT_EQ((*service)->requests(), 1u);
}

TEST(ReflectorProbe, InPrivateNetworkLocalCandidateComesFirst) {
    VELMORA_IN_PRIVATE_NETWORK([] {
        // Without a reflector: the address toward the default route, nothing sent.
        EXPECT_EQ(local_address_for(std::nullopt)->to_string(), testing::kNetA);
        // With a destination given, the route to it decides: kNetB is an address of this network
        // itself, so it is reached from kNetB and not from kNetA.
        EXPECT_EQ(local_address_for(ep(testing::kNetB, 9))->to_string(), testing::kNetB);
        {
            Runtime rt;
            auto got = rt.run(gather_candidates(std::nullopt, false));
            ASSERT_TRUE(got) << got.error().chain();
            ASSERT_EQ(got->candidates.size(), 1u);
            EXPECT_EQ(to_endpoint(got->candidates[0]).address().to_string(), testing::kNetA);
        }
        // A reflector that sees the local address unchanged adds nothing.
        {
            Runtime rt;
            auto service = devserver::ReflectorService::open(rt.io(), ep(testing::kNetB, 0));
            ASSERT_TRUE(service);
            // The reflector reports the same address and port that the local lookup found. The
            // duplicate is dropped, leaving one candidate although a request was sent.
            auto got = rt.run(gather_candidates((*service)->endpoint(), false));
            ASSERT_TRUE(got) << got.error().chain();
            ASSERT_EQ(got->candidates.size(), 1u);
            EXPECT_EQ(to_endpoint(got->candidates[0]).address().to_string(), testing::kNetB);
            EXPECT_EQ((*service)->requests(), 1u);
        }
        // A translated public address follows the local one.
        {
            Runtime rt;
            ScriptedReflector reflector(
                rt.io(),
                [](int, const ReflectorNonce& n, const udp::endpoint&) {
                    return std::vector<Answer>{{good_answer(n)}};
                },
                testing::kNetB);
            // Here the report is kPublic, which differs from the local kNetB address, so both
            // stay. The order is part of the check.
            auto got = rt.run(gather_candidates(reflector.endpoint(), false));
            ASSERT_TRUE(got) << got.error().chain();
            ASSERT_EQ(got->candidates.size(), 2u);
            EXPECT_EQ(to_endpoint(got->candidates[0]).address().to_string(), testing::kNetB);
            EXPECT_EQ(got->candidates[1], kPublic);
        }
    });
}

}  // namespace
}  // namespace velmora::direct
