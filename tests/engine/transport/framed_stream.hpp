#pragma once
// A packet stream over a byte stream socket, for tests that need no relay:
// each message is a 4-byte big-endian length and the bytes (the framing of the
// dissononce peer). `framed_pair` gives two connected ends on one runtime.
// Every message written is also kept, so a test can say what was sent.

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <utility>
#include <vector>

#include "engine/transport/packets.hpp"
#include "support/length_prefix.hpp"

namespace velmora::transport::test {

class FramedStream final : public PacketStream {
public:
    using Socket = asio::local::stream_protocol::socket;
    explicit FramedStream(Socket socket) : socket_(std::move(socket)) {}

    asio::awaitable<Status> write(std::span<const std::uint8_t> message) override {
        if (message.size() > kMaxRelayMessage) co_return fail(std::string(kOversizedPacket));
        const auto n = static_cast<std::uint32_t>(message.size());
        const auto header = velmora::test::length_prefix(n);
        const std::array<asio::const_buffer, 2> buffers = {asio::buffer(header), asio::buffer(message.data(), n)};
        auto [ec, written] = co_await asio::async_write(socket_, buffers, use_tuple);
        if (ec) co_return fail(std::string(kPeerDisconnected));
        sent_.emplace_back(message.begin(), message.end());
        co_return Status{};
    }

    asio::awaitable<Result<Packet>> read() override {
        std::array<std::uint8_t, 4> header{};
        if (auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(header), use_tuple); ec)
            co_return fail(std::string(kPeerDisconnected));
        const std::size_t size = velmora::test::read_length_prefix(header);
        if (size > kMaxRelayMessage) co_return fail(std::string(kOversizedPacket));
        Packet message(size);
        if (auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(message), use_tuple); ec)
            co_return fail(std::string(kPeerDisconnected));
        co_return message;
    }

    const std::vector<Packet>& sent() const { return sent_; }
    Socket& socket() { return socket_; }

private:
    Socket socket_;
    std::vector<Packet> sent_;
};

// The sizes of the messages `s` has written, in order.
inline std::vector<std::size_t> sizes(const FramedStream& s) {
    std::vector<std::size_t> out;
    for (const Packet& p : s.sent()) out.push_back(p.size());
    return out;
}

inline std::pair<FramedStream, FramedStream> framed_pair(asio::io_context& io) {
    FramedStream::Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    return {FramedStream(std::move(a)), FramedStream(std::move(b))};
}

}  // namespace velmora::transport::test
