/*
 * Carries packets over the one stream of a QUIC connection, each behind a four-byte length. The
 * write functions refuse a bad size before anything goes out, and the reader loop turns the stream
 * back into packets and puts them into a channel. Both halves of a link share one guard, so the
 * connection lasts until the last half is released, and the guard's destructor then starts the
 * closing.
 */
#include "engine/direct/link.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

namespace velmora::direct {

using namespace asio::experimental::awaitable_operators;

namespace {

// An executor of another type than io_context's own gives a null target and counts as not running
// here.
bool runtime_running_here(const asio::any_io_executor& ex) {
    if (const auto* io = ex.target<asio::io_context::executor_type>()) return io->running_in_this_thread();
    return false;
}

}  // namespace

DirectGuard::DirectGuard(Endpoint endpoint, Connection connection, asio::any_io_executor executor)
    : endpoint_(std::move(endpoint)), connection_(std::move(connection)), executor_(std::move(executor)) {}

DirectGuard::~DirectGuard() {
    if (!connection_) return;
    if (runtime_running_here(executor_)) {
        // The coroutine takes both by value, so they outlive this guard while the peer gets its
        // time to close.
        asio::co_spawn(executor_, close_direct_connection(std::move(endpoint_), std::move(connection_)),
                       asio::detached);
        return;
    }
    connection_.close(0, kSessionEnded);
}

DirectLink DirectLink::make(Endpoint endpoint, Connection connection, asio::any_io_executor executor) {
    auto guard = std::make_shared<DirectGuard>(std::move(endpoint), std::move(connection), std::move(executor));
    return DirectLink{SendHalf{guard}, ReceiveHalf{guard}};
}

namespace {

// Most significant byte first: 258 becomes 00 00 01 02. The write functions check the size before
// they come here.
std::vector<std::uint8_t> frame_header(std::size_t size) {
    const auto n = static_cast<std::uint32_t>(size);
    return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
            static_cast<std::uint8_t>(n)};
}

}  // namespace

std::vector<std::uint8_t> direct_frame(std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> frame = frame_header(payload.size());
    frame.reserve(frame.size() + payload.size());
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

asio::awaitable<Status> write_direct_frame(SendHalf& half, std::span<const std::uint8_t> payload) {
    if (payload.empty() || payload.size() > kMaxDirectPacket) co_return fail(std::string(kInvalidPacketSize));
    std::array<std::vector<std::uint8_t>, 1> frame{direct_frame(payload)};
    co_return co_await half.guard->connection().write_owned(frame);
}

// The elements of a braced list are evaluated from left to right, so the header reads the size
// before the payload is moved away.
asio::awaitable<Status> write_direct_packet(SendHalf& half, Packet&& payload) {
    if (payload.empty() || payload.size() > kMaxDirectPacket) co_return fail(std::string(kInvalidPacketSize));
    // The header is a part of its own: the payload's bytes are never copied here.
    std::array<std::vector<std::uint8_t>, 2> parts{frame_header(payload.size()), std::move(payload)};
    co_return co_await half.guard->connection().write_owned(parts);
}

// 00 00 05 DC gives 1500, while 00 01 00 00 (65536) is refused. The reader calls this before it
// allocates, so a peer can't make it reserve more than 65535 bytes.
Result<std::size_t> read_frame_length(std::span<const std::uint8_t, 4> h) {
    const std::uint32_t n = std::uint32_t(h[0]) << 24 | std::uint32_t(h[1]) << 16 | std::uint32_t(h[2]) << 8 | h[3];
    if (n == 0 || n > kMaxDirectPacket) return fail(std::string(kInvalidDirectPacket));
    return n;
}

asio::awaitable<void> read_direct_packets(ReceiveHalf half, std::shared_ptr<DirectPacketChannel> channel) {
    // The reference stays valid because `half`, held in this coroutine's frame, keeps the guard
    // alive.
    Connection& connection = half.guard->connection();
    for (;;) {
        std::array<std::uint8_t, 4> header{};
        Result<Packet> result = fail(std::string(kInvalidDirectPacket));
        if (auto s = co_await connection.read_exact(header); !s) {
            result = std::unexpected(std::move(s.error()));
        } else if (auto n = read_frame_length(header); !n) {
            result = std::unexpected(std::move(n.error()));
        } else {
            Packet packet(*n);
            if (auto r = co_await connection.read_exact(packet); !r)
                result = std::unexpected(std::move(r.error()));
            else
                result = std::move(packet);
        }
        // Errors end the loop too, but only after they have been sent on: framing can't be picked
        // up again in the middle of a stream.
        const bool last = !result;
        if (!co_await channel->send(std::move(result)) || last) break;
    }
    channel->close_sender();
}

asio::awaitable<void> close_direct_connection([[maybe_unused]] Endpoint endpoint, Connection connection) {
    asio::steady_timer limit(co_await asio::this_coro::executor, kDirectCloseWait);
    // Whichever finishes first cancels the other, and the close below follows in both cases.
    co_await (connection.wait_closed() || limit.async_wait(transport::use_tuple));
    connection.close(0, kSessionEnded);
    // The endpoint goes with this frame, after the connection.
}

}  // namespace velmora::direct
