// The session handshake's reading side on arbitrary bytes from the peer: as the
// Viewer (reading message 2) or as the Host (reading messages 1 and 3), fed
// either as whole messages or as raw bytes under the WebSocket layer. Without
// the handshake's own ephemeral key no input can complete it, so every run
// must end with an error that says why, having sent at most the one message
// that comes before the first read's check (never the Viewer's message 3).
//
// Input: one selector byte (bit 0: Viewer; bit 1: the expected key is the
// next 44 bytes as text rather than the peer's true key; bit 2: raw WebSocket
// bytes), then the peer's bytes: raw, or messages of a 2-byte little-endian
// length and that many bytes.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <span>

#include "engine/transport/handshake.hpp"
#include "engine/transport/keys.hpp"
#include "engine/transport/websocket_packets.hpp"
#include "fuzz/support/fixed_keys.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace velmora;
using namespace velmora::transport;

StaticKeyPair fixed_keys(std::uint8_t seed) { return static_keypair_of(fuzzing::fixed_x25519(seed, 29)); }

// Whole messages as the relay would deliver them, then the end of the stream.
class Script final : public PacketStream {
public:
    explicit Script(std::span<const std::uint8_t> bytes) {
        while (bytes.size() >= 2) {
            const std::size_t n = std::min<std::size_t>(bytes[0] | (std::size_t{bytes[1]} << 8), bytes.size() - 2);
            messages_.emplace_back(bytes.begin() + 2, bytes.begin() + 2 + static_cast<std::ptrdiff_t>(n));
            bytes = bytes.subspan(2 + n);
        }
    }
    asio::awaitable<Status> write(std::span<const std::uint8_t> message) override {
        if (message.size() > kMaxRelayMessage) std::abort();
        ++written;
        co_return Status{};
    }
    asio::awaitable<Result<Packet>> read() override {
        if (messages_.empty()) co_return fail(std::string(kPeerDisconnected));
        Packet p = std::move(messages_.front());
        messages_.pop_front();
        co_return p;
    }
    int written = 0;

private:
    std::deque<Packet> messages_;
};

using Socket = beast::websocket::stream<beast::test::stream>;

// The client side of a WebSocket whose peer sends raw bytes.
class WebSocketEnd final : public PacketStream {
public:
    explicit WebSocketEnd(Socket& ws) : ws_(ws) {}
    asio::awaitable<Status> write(std::span<const std::uint8_t> message) override {
        ++written;
        co_return co_await write_websocket_packet(ws_, message);
    }
    asio::awaitable<Result<Packet>> read() override { co_return co_await read_websocket_packet(ws_, buffer_); }
    int written = 0;

private:
    Socket& ws_;
    beast::flat_buffer buffer_;
};

void check(const Result<NoiseChannel>& r, int written) {
    if (r) std::abort();                              // completed without our ephemeral key
    if (r.error().message().empty()) std::abort();  // an error must say why
    if (written > 1) std::abort();                    // nothing after the first check
}

// One handshake on `stream`, whose own count of messages sent is `written`.
asio::awaitable<void> shake_hands(PacketStream& stream, const int& written, bool viewer, std::string expected) {
    Environment env;
    env.timeouts.noise_handshake = std::chrono::seconds(5);
    auto r = co_await noise_handshake(stream, viewer, fixed_keys(viewer ? 1 : 2), std::move(expected),
                                      session_prologue("fuzz"), env);
    check(r, written);
}

asio::awaitable<void> run_script(std::span<const std::uint8_t> bytes, bool viewer, std::string expected) {
    Script script(bytes);
    co_await shake_hands(script, script.written, viewer, std::move(expected));
}

asio::awaitable<void> raw_peer(Socket& server, std::span<const std::uint8_t> bytes) {
    if (auto [ec] = co_await server.async_accept(use_tuple); ec) std::abort();
    boost::system::error_code ignored;
    asio::write(server.next_layer(), asio::buffer(bytes.data(), bytes.size()), ignored);
    server.next_layer().close();
}

asio::awaitable<void> run_websocket(Socket& client, bool viewer, std::string expected) {
    if (auto [ec] = co_await client.async_handshake("relay.velmora.test", "/v1/remote/relay/fuzz", use_tuple); ec)
        std::abort();
    configure_packet_socket(client);
    WebSocketEnd end(client);
    co_await shake_hands(end, end.written, viewer, std::move(expected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t selector = data[0];
    std::span<const std::uint8_t> rest(data + 1, size - 1);
    const bool viewer = (selector & 1) != 0;
    std::string expected = fixed_keys(viewer ? 2 : 1).public_key;
    if ((selector & 2) != 0) {
        const std::size_t n = std::min<std::size_t>(rest.size(), 44);
        expected.assign(reinterpret_cast<const char*>(rest.data()), n);
        rest = rest.subspan(n);
    }

    asio::io_context io;
    if ((selector & 4) == 0) {
        asio::co_spawn(io, run_script(rest, viewer, std::move(expected)), asio::detached);
    } else {
        beast::test::stream client_end(io), server_end(io);
        client_end.connect(server_end);
        Socket client(std::move(client_end)), server(std::move(server_end));
        asio::co_spawn(io, raw_peer(server, rest), asio::detached);
        asio::co_spawn(io, run_websocket(client, viewer, std::move(expected)), asio::detached);
        io.run();
        return 0;
    }
    io.run();
    return 0;
}
