/*
 * Lets a scripted peer send chosen frames or end the connection in a chosen way, and checks what a
 * single `read_packet` makes of it. `read_from` ties the two together: it starts the peer with the
 * script, connects to it as a Viewer and returns the packet or the error. A failed connection
 * comes back in the same form as a failed read, so the tests compare messages to know which end
 * was seen.
 */
#include <gtest/gtest.h>

#include <boost/beast/websocket/ssl.hpp>

#include "relay_servers.hpp"
#include "support/scripted_relay_peer.hpp"

namespace velmora::transport::test {
namespace {

using namespace std::chrono_literals;
using testing::host_headers;
using testing::run_async;
using testing::viewer_headers;

using ScriptedPeer = testing::ScriptedRelayPeer;

// With `use_tuple` a failed write is returned, not thrown, and is dropped here, so a script
// survives a reader that hangs up first. The data lives in the coroutine's frame until the write
// is done.
asio::awaitable<void> send_binary(RelaySocket& ws, std::size_t size) {
    ws.binary(true);
    Packet data(size, 0x5a);
    co_await ws.async_write(asio::buffer(data), use_tuple);
}

Result<Packet> read_from(ScriptedPeer::Script script) {
    ScriptedPeer peer(std::move(script));
    // The origin is an argument and not a capture: arguments are kept in the coroutine's frame,
    // while captures live only as long as the lambda object. The peer is a local of the function
    // and so outlasts the run.
    return run_async([](std::string origin) -> asio::awaitable<Result<Packet>> {
        auto connection = co_await connect_websocket(origin, "s", viewer_headers());
        if (!connection) co_return std::unexpected(connection.error());
        co_return co_await read_packet(*connection);
    }(peer.origin()));
}

TEST(ReadPacket, PassesOverPingsAndPongsAndTakesBinaryUpTo65535Bytes) {
    // One read has to pass over both control frames and return the message behind them, which is
    // exactly as long as the limit allows.
    auto got = read_from([](RelaySocket& ws) -> asio::awaitable<void> {
        co_await ws.async_ping({}, use_tuple);
        co_await ws.async_pong({}, use_tuple);
        co_await send_binary(ws, kMaxRelayMessage);
    });
    ASSERT_TRUE(got) << got.error().chain();
    EXPECT_EQ(got->size(), kMaxRelayMessage);

    // A binary message of no bytes is a packet like any other and must not be taken for the end of
    // the stream.
    auto empty = read_from([](RelaySocket& ws) -> asio::awaitable<void> { co_await send_binary(ws, 0); });
    ASSERT_TRUE(empty) << empty.error().chain();
    EXPECT_TRUE(empty->empty());
}

TEST(ReadPacket, EndsOnTextCloseOrTheEndOfTheStream) {
    struct Case {
        const char* what;
        ScriptedPeer::Script script;
        std::string_view expected;
    };
    // A text message or a close frame gives `kPeerClosed`; a stream that ends without a close
    // frame gives `kPeerDisconnected`, whether TLS was shut down in order or not.
    const std::vector<Case> cases = {
        {"text",
         [](RelaySocket& ws) -> asio::awaitable<void> {
             ws.text(true);
             co_await ws.async_write(asio::buffer(std::string_view("hello")), use_tuple);
         },
         kPeerClosed},
        {"close",
         [](RelaySocket& ws) -> asio::awaitable<void> {
             co_await ws.async_close(boost::beast::websocket::close_code::normal, use_tuple);
         },
         kPeerClosed},
        {"TLS close",
         [](RelaySocket& ws) -> asio::awaitable<void> {
             // Shuts down the TLS stream beneath the WebSocket, so the reader sees an orderly end
             // of TLS but no close frame.
             co_await ws.next_layer().next_layer().async_shutdown(use_tuple);
         },
         kPeerDisconnected},
        {"TCP close",
         [](RelaySocket& ws) -> asio::awaitable<void> {
             // Closes the socket at the bottom, so neither a close frame nor a TLS shutdown is
             // sent.
             boost::beast::get_lowest_layer(ws).close();
             co_return;
         },
         kPeerDisconnected},
    };
    for (const auto& c : cases) {
        auto got = read_from(c.script);
        ASSERT_FALSE(got) << c.what;
        EXPECT_EQ(got.error().message(), c.expected) << c.what;
    }
}

TEST(ReadPacket, AMessageAbove65535BytesIsRefusedByTheWebSocketLayer) {
    auto got = read_from([](RelaySocket& ws) -> asio::awaitable<void> { co_await send_binary(ws, kMaxRelayMessage + 1); });
    // The WebSocket layer refuses it and ends the connection (its own error; TLS may report the ending).
    ASSERT_FALSE(got);
    // That message is what `write_packet` gives when it refuses a packet on the sending side; here
    // the reading side has to fail with another one.
    EXPECT_NE(got.error().message(), kOversizedPacket);
}

}  // namespace
}  // namespace velmora::transport::test
