// The Host's accept against hand-made Viewer connections, in a private
// network: the attempt limit, attempts that never open their stream or bring
// the wrong token, and the one that finally wins.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "engine/json/json.hpp"
#include "engine/session/direct_path.hpp"
#include "engine/transport/relay_origin.hpp"
#include "engine/session/idle_relay.hpp"
#include "support/async.hpp"
#include "support/netns.hpp"


namespace velmora::session {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using direct::Connection;
using transport::Packet;

using testing::IdleRelay;

asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(transport::use_tuple);
}

// A Viewer connection that has finished its handshake (or failed it).
asio::awaitable<Result<Connection>> dial(direct::Endpoint& endpoint, const direct::SocketAddress& to,
                                         const direct::ClientConfig& config) {
    auto c = endpoint.connect(to, config);
    if (!c) co_return std::unexpected(c.error());
    auto done = co_await transport::with_timeout(c->handshake(), 2s);
    if (!done) co_return fail("handshake did not finish");
    if (!*done) co_return std::unexpected(done->error());
    co_return std::move(*c);
}

asio::awaitable<int> attempts() {
    auto ex = co_await asio::this_coro::executor;
    auto path = direct::switchable_path(std::make_shared<IdleRelay>(), direct::PathSide::Host, ex);
    auto [outgoing, outgoing_rx] = async::channel<Packet>(4);
    auto [offer, offer_rx] = direct::one_shot<std::vector<std::string>>(ex);
    offer.send({std::string(testing::kNetB) + ":9"});
    int audits = 0;
    AuditSink audit = [&audits](std::string_view, std::string) -> asio::awaitable<Status> {
        ++audits;
        co_return Status{};
    };
    // The server has no relay and no reflector: nothing is looked up.
    static transport::RelayOriginCache cache;
    cache.store("https://velmora.test", {std::chrono::steady_clock::now() + 1h, std::nullopt, std::nullopt});
    AcceptOptions options;
    options.env.relay_cache = &cache;
    options.stream_wait = 500ms;
    asio::co_spawn(ex,
                   accept_direct_path(std::move(offer_rx), "https://velmora.test", true, outgoing, audit,
                                      std::move(path.path_switch), options),
                   asio::detached);
    std::optional<Packet> reply;
    for (int i = 0; i < 200 && !reply; ++i) {
        reply = outgoing_rx.try_receive();
        if (!reply) co_await sleep_for(5ms);
    }
    EXPECT_TRUE(reply);
    if (!reply) co_return 0;
    auto value = json::from_text<json::Value>(std::string_view(reinterpret_cast<const char*>(reply->data()) + 1,
                                                               reply->size() - 1));
    auto answer = direct::read_reply(*value);
    EXPECT_TRUE(answer) << answer.error().chain();
    if (!answer) co_return 0;

    auto socket = co_await direct::gather_candidates(std::nullopt, false);
    auto endpoint = co_await direct::make_endpoint(std::move(socket->socket), nullptr);
    auto config = direct::ClientConfig::make(answer->certificate);
    const direct::SocketAddress host = answer->candidates[0];

    // Eight attempts that never open their stream fill the Host's places.
    std::vector<Connection> idle;
    for (int i = 0; i < 8; ++i) {
        auto c = co_await dial(*endpoint, host, *config);
        EXPECT_TRUE(c) << i << ": " << c.error().chain();
        if (c) idle.push_back(std::move(*c));
    }
    // A ninth is refused at once (its handshake may just have finished).
    auto ninth = co_await dial(*endpoint, host, *config);
    if (ninth) {
        using namespace asio::experimental::awaitable_operators;
        asio::steady_timer limit(ex, 1s);
        auto first = co_await (ninth->wait_closed() || limit.async_wait(transport::use_tuple));
        EXPECT_EQ(first.index(), 0u);
        auto close = ninth->peer_close();
        EXPECT_TRUE(close && !close->application && close->code == 0x2);  // CONNECTION_REFUSED
    }
    // Once the idle ones have timed out, a wrong token is answered by no byte...
    co_await sleep_for(700ms);
    auto wrong = co_await dial(*endpoint, host, *config);
    EXPECT_TRUE(wrong);
    if (!wrong) co_return 0;
    EXPECT_TRUE(wrong->open_stream());
    std::array<std::uint8_t, 32> bad{};
    EXPECT_TRUE(co_await wrong->write_all(bad));
    std::array<std::uint8_t, 1> byte{};
    auto refused = co_await transport::with_timeout(wrong->read_exact(byte), 2s);
    EXPECT_TRUE(refused && !*refused);
    // ...and the right one within the ten seconds still wins.
    auto right = co_await dial(*endpoint, host, *config);
    EXPECT_TRUE(right);
    if (!right) co_return 0;
    EXPECT_TRUE(right->open_stream());
    EXPECT_TRUE(co_await right->write_all(answer->token.span()));
    auto accepted = co_await transport::with_timeout(right->read_exact(byte), 2s);
    EXPECT_TRUE(accepted && *accepted);
    EXPECT_EQ(byte[0], kAcceptanceByte);
    co_await sleep_for(100ms);
    EXPECT_EQ(audits, 1);
    // After the win the endpoint takes no further connection.
    auto late = co_await dial(*endpoint, host, *config);
    EXPECT_FALSE(late);
    co_return 0;
}

TEST(DirectAccept, AttemptLimitTimeOutsWrongTokenAndTheWinner) {
    VELMORA_IN_PRIVATE_NETWORK([] {
        testing::Runtime rt;
        rt.run(attempts(), 60s);
    });
}

}  // namespace
}  // namespace velmora::session
