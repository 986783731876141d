#pragma once
// Packets over a Beast WebSocket: every message binary, at most 65535 bytes
// each way, pings and pongs answered and passed over by the WebSocket layer.

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <span>

#include "engine/transport/packets.hpp"

namespace velmora::transport {

// The error of a failed WebSocket read or write, in the packet layer's words.
Error packet_error(const boost::system::error_code& ec);

template <class WebSocket>
void configure_packet_socket(WebSocket& ws) {
    ws.read_message_max(kMaxRelayMessage);
    // One message is one frame, so no frame is larger than a message; a client
    // masks a whole message at once rather than 4 KiB at a time (fewer TLS records).
    ws.auto_fragment(false);
    ws.write_buffer_bytes(kMaxRelayMessage + 1);
    ws.binary(true);
}

template <class WebSocket>
asio::awaitable<Result<Packet>> read_websocket_packet(WebSocket& ws, boost::beast::flat_buffer& buffer) {
    buffer.clear();
    auto [ec, size] = co_await ws.async_read(buffer, use_tuple);
    if (ec) co_return std::unexpected(packet_error(ec));
    if (!ws.got_binary()) co_return fail(std::string(kPeerClosed));
    if (size > kMaxRelayMessage) co_return fail(std::string(kOversizedPacket));
    const auto data = buffer.cdata();
    const auto* bytes = static_cast<const std::uint8_t*>(data.data());
    co_return Packet(bytes, bytes + data.size());
}

template <class WebSocket>
asio::awaitable<Status> write_websocket_packet(WebSocket& ws, std::span<const std::uint8_t> message) {
    // The peer would refuse it and end the connection; refuse it here instead.
    if (message.size() > kMaxRelayMessage) co_return fail(std::string(kOversizedPacket));
    ws.binary(true);
    auto [ec, written] = co_await ws.async_write(asio::buffer(message.data(), message.size()), use_tuple);
    if (ec) co_return std::unexpected(packet_error(ec));
    co_return Status{};
}

}  // namespace velmora::transport
