#pragma once
// A stream of binary messages between the two ends of a session. The relay
// connection is one; the Noise channel is layered on any of them.
//
// One read and one write may be in progress at the same time (one task sends,
// another receives); two reads or two writes at once are not allowed.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/transport/async.hpp"

namespace velmora::transport {

// The largest message on the relay, and so of every handshake or channel message.
inline constexpr std::size_t kMaxRelayMessage = 65535;
// The largest session packet (the plaintext of one channel message).
inline constexpr std::size_t kMaxSessionPacket = 60000;

inline constexpr std::string_view kOversizedPacket = "Oversized packet";
inline constexpr std::string_view kPeerDisconnected = "Peer disconnected";
inline constexpr std::string_view kPeerClosed = "Peer closed or sent invalid message";

using Packet = std::vector<std::uint8_t>;

class PacketStream {
public:
    virtual ~PacketStream() = default;
    // Sends one binary message; done once it has been flushed to the network.
    virtual asio::awaitable<Status> write(std::span<const std::uint8_t> message) = 0;
    // The next binary message. After an error the stream is of no further use.
    virtual asio::awaitable<Result<Packet>> read() = 0;
};

// The caller keeps `message` alive until the write has finished.
inline asio::awaitable<Status> write_packet(PacketStream& stream, std::span<const std::uint8_t> message) {
    return stream.write(message);
}
inline asio::awaitable<Result<Packet>> read_packet(PacketStream& stream) { return stream.read(); }

}  // namespace velmora::transport
