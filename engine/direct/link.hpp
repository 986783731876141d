#pragma once
// The direct packet stream: the opened QUIC connection as the session's path
// hands it over, the length framing of its one stream, the reader that turns
// the stream back into packets, and the closing once nothing uses it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/direct/channel.hpp"
#include "engine/direct/quic.hpp"
#include "engine/transport/packets.hpp"

namespace velmora::direct {

using transport::Packet;

inline constexpr std::size_t kMaxDirectPacket = 65535;
inline constexpr std::size_t kDirectChannelEntries = 64;
inline constexpr std::string_view kInvalidPacketSize = "Invalid packet size";
inline constexpr std::string_view kInvalidDirectPacket = "Invalid direct packet";
inline constexpr std::string_view kSessionEnded = "session ended";
inline constexpr std::chrono::seconds kDirectCloseWait{2};

// Keeps the endpoint and the connection open while any half is in use. The
// last release closes the connection: on the runtime after the peer closed or
// 2 seconds passed, or at once without a running runtime, each time with
// application code 0 and "session ended".
class DirectGuard {
public:
    DirectGuard(Endpoint endpoint, Connection connection, asio::any_io_executor executor);
    ~DirectGuard();
    DirectGuard(const DirectGuard&) = delete;
    DirectGuard& operator=(const DirectGuard&) = delete;
    Connection& connection() { return connection_; }

private:
    Endpoint endpoint_;
    Connection connection_;
    asio::any_io_executor executor_;
};

struct SendHalf {
    std::shared_ptr<DirectGuard> guard;
};
struct ReceiveHalf {
    std::shared_ptr<DirectGuard> guard;
};

struct DirectLink {
    SendHalf send;
    ReceiveHalf receive;
    // Both halves of the connection's one bidirectional stream.
    static DirectLink make(Endpoint endpoint, Connection connection, asio::any_io_executor executor);
};

// Packets from the reader, or its last error.
using DirectPacketChannel = LocalChannel<Result<Packet>>;

// One frame: a big-endian 32-bit length, then the payload (1 to 65535 bytes).
std::vector<std::uint8_t> direct_frame(std::span<const std::uint8_t> payload);
asio::awaitable<Status> write_direct_frame(SendHalf& half, std::span<const std::uint8_t> payload);
// The same, taking over the payload instead of copying it.
asio::awaitable<Status> write_direct_packet(SendHalf& half, Packet&& payload);
// The length of a frame's header, or kInvalidDirectPacket.
Result<std::size_t> read_frame_length(std::span<const std::uint8_t, 4> header);

// Reads frames into `channel` until an error (delivered as the last entry) or
// until the channel's receiver is gone; then lets go of the receive half.
asio::awaitable<void> read_direct_packets(ReceiveHalf half, std::shared_ptr<DirectPacketChannel> channel);

// Waits up to 2 seconds for the peer (or the idle time-out) to close, then closes.
asio::awaitable<void> close_direct_connection(Endpoint endpoint, Connection connection);

}  // namespace velmora::direct
