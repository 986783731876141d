// The relay packet reader on arbitrary bytes from the other side of an opened
// WebSocket: every packet it returns is within the limit, and the stream always
// ends with an error that says why (never a crash or a hang).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/transport/websocket_packets.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Socket = beast::websocket::stream<beast::test::stream>;
using velmora::transport::use_tuple;

asio::awaitable<void> peer(Socket& server, std::span<const std::uint8_t> bytes) {
    if (auto [ec] = co_await server.async_accept(use_tuple); ec) std::abort();
    // Raw bytes under the WebSocket layer, as a hostile relay could send them.
    boost::system::error_code ignored;
    asio::write(server.next_layer(), asio::buffer(bytes.data(), bytes.size()), ignored);
    server.next_layer().close();
}

asio::awaitable<void> reader(Socket& client) {
    if (auto [ec] = co_await client.async_handshake("relay.velmora.test", "/v1/remote/relay/fuzz", use_tuple); ec)
        std::abort();
    velmora::transport::configure_packet_socket(client);
    beast::flat_buffer buffer;
    // The input is finite, so the stream must end; the bound only turns a hang into a crash.
    for (int i = 0; i < 100000; ++i) {
        auto packet = co_await velmora::transport::read_websocket_packet(client, buffer);
        if (!packet) {
            if (packet.error().message().empty()) std::abort();
            co_return;
        }
        if (packet->size() > velmora::transport::kMaxRelayMessage) std::abort();
    }
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    beast::test::stream client_end(io), server_end(io);
    client_end.connect(server_end);
    Socket client(std::move(client_end)), server(std::move(server_end));
    asio::co_spawn(io, peer(server, std::span(data, size)), asio::detached);
    asio::co_spawn(io, reader(client), asio::detached);
    io.run();
    return 0;
}
