/*
 * Serves a single TLS WebSocket on a thread of its own. The socket is already listening when the
 * constructor returns, so origin() can be used at once and an early client waits in the backlog.
 * The script runs on the peer's thread, so state it shares with the test needs synchronising.
 */
#include "support/scripted_relay_peer.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "support/test_ca.hpp"

namespace velmora::testing {

namespace asio = boost::asio;
using transport::RelaySocket;
using transport::TlsStream;
using transport::use_tuple;

ScriptedRelayPeer::ScriptedRelayPeer(Script script) : script_(std::move(script)) {
    const TestCa& ca = test_ca();
    tls_.use_certificate_chain_file(ca.server_certificate.string());
    tls_.use_private_key_file(ca.server_key.string(), asio::ssl::context::pem);
    acceptor_.open(asio::ip::tcp::v4());
    // Port 0 lets the kernel choose a free one, which origin() reads back.
    acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

ScriptedRelayPeer::~ScriptedRelayPeer() {
    // serve() may be waiting on a timer that never expires, so join() without stop() would not
    // return.
    io_.stop();
    thread_.join();
}

std::string ScriptedRelayPeer::origin() const {
    return "https://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
}

asio::awaitable<void> ScriptedRelayPeer::serve() {
    auto [ec, socket] = co_await acceptor_.async_accept(use_tuple);
    if (ec) co_return;
    RelaySocket ws(TlsStream(std::move(socket), tls_));
    co_await ws.next_layer().next_layer().async_handshake(asio::ssl::stream_base::server, use_tuple);
    co_await ws.async_accept(use_tuple);
    co_await script_(ws);
    // Go on reading (which answers a Close), then stay until stopped.
    boost::beast::flat_buffer buffer;
    for (;;) {
        auto [read_error, n] = co_await ws.async_read(buffer, use_tuple);
        if (read_error) break;
        buffer.clear();
    }
    // Returning would destroy ws and close the connection; this wait keeps it open.
    asio::steady_timer wait(io_, asio::steady_timer::time_point::max());
    co_await wait.async_wait(use_tuple);
}

}  // namespace velmora::testing
