// Packet framing over a real socket pair, per channel limit: the lengths at
// and past each limit, a length cut short, a body cut short, and the capture
// pipe's envelope.

#include "host/ipc/framing.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>

#include <thread>

#include "engine/core/little_endian.hpp"
#include "support/async.hpp"

namespace velmora::ipc {
namespace {

using Socket = asio::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

Bytes header(std::uint32_t n) {
    Bytes h(4);
    put_le<std::uint32_t>(h.data(), n);
    return h;
}

// What `read_packet` makes of `raw` written by another thread, then the end of the stream.
std::string read_from(const Bytes& raw, std::size_t limit) {
    velmora::testing::Runtime rt;
    Socket a(rt.io()), b(rt.io());
    asio::local::connect_pair(a, b);
    std::thread writer([&] {
        boost::system::error_code ec;
        asio::write(a, asio::buffer(raw), ec);
        a.shutdown(Socket::shutdown_send, ec);
    });
    auto got = rt.run(read_packet(b, limit));
    b.close();
    writer.join();
    if (!got) return got.error().message();
    return "ok " + std::to_string(got->size());
}

Bytes framed(std::uint32_t n) {
    Bytes raw = header(n);
    raw.resize(4 + n, 0x61);
    return raw;
}

TEST(PacketFraming, ReadingAtAndPastEachChannelLimit) {
    const std::string too_large(kPacketTooLarge);
    // -1 and -2 both ways and the start exchange; -0 requests as the worker reads them; -0 replies as the service does.
    for (const std::size_t limit : {kChannelLimit, kCaptureRequestLimit, kCaptureReplyLimit}) {
        EXPECT_EQ(read_from(header(0), limit), too_large) << limit;
        EXPECT_EQ(read_from(framed(1), limit), "ok 1") << limit;
        EXPECT_EQ(read_from(framed(static_cast<std::uint32_t>(limit)), limit), "ok " + std::to_string(limit));
        // Only the length is sent: nothing of a body past the limit is waited for.
        EXPECT_EQ(read_from(header(static_cast<std::uint32_t>(limit + 1)), limit), too_large) << limit;
    }
    EXPECT_EQ(read_from(header(UINT32_MAX), kCaptureReplyLimit), too_large);
    EXPECT_EQ(read_from(framed(61025), kChannelLimit), too_large);
    EXPECT_EQ(read_from(framed(61029), kCaptureRequestLimit), "ok 61029");
    EXPECT_EQ(read_from(framed(16842765), kCaptureReplyLimit), "ok 16842765");
}

TEST(PacketFraming, StreamsThatEndEarly) {
    const std::string eof = transport::net_error(asio::error::eof).message();
    EXPECT_EQ(read_from({}, kChannelLimit), eof);
    EXPECT_EQ(read_from({5, 0, 0}, kChannelLimit), eof);
    Bytes cut = framed(10);
    cut.resize(4 + 9);
    EXPECT_EQ(read_from(cut, kChannelLimit), std::string(kEarlyEof));
    EXPECT_EQ(read_from(header(10), kChannelLimit), std::string(kEarlyEof));
    EXPECT_NE(eof, std::string(kEarlyEof));
}

// What `write_packet` puts on the stream for a body of `size` bytes: the result, then the bytes that arrived.
std::pair<std::string, Bytes> write_of(std::size_t size, std::size_t limit) {
    velmora::testing::Runtime rt;
    Socket a(rt.io()), b(rt.io());
    asio::local::connect_pair(a, b);
    Bytes arrived;
    std::thread reader([&] {
        boost::system::error_code ec;
        asio::read(b, asio::dynamic_buffer(arrived), ec);
    });
    const Bytes body(size, 0x62);
    const Status written = rt.run(write_packet(a, body, limit));
    boost::system::error_code ec;
    a.shutdown(Socket::shutdown_send, ec);
    reader.join();
    return {written ? "ok" : written.error().message(), arrived};
}

TEST(PacketFraming, WritingAtAndPastEachChannelLimit) {
    for (const std::size_t limit : {kChannelLimit, kCaptureRequestLimit, kCaptureReplyLimit}) {
        for (const std::size_t size : {std::size_t{0}, std::size_t{1}, limit, limit + 1}) {
            const auto [result, arrived] = write_of(size, limit);
            if (size == 0 || size > limit) {
                EXPECT_EQ(result, kPacketTooLarge) << size;
                EXPECT_TRUE(arrived.empty()) << size;
                continue;
            }
            EXPECT_EQ(result, "ok") << size;
            ASSERT_EQ(arrived.size(), 4 + size);
            EXPECT_EQ(Bytes(arrived.begin(), arrived.begin() + 4), header(static_cast<std::uint32_t>(size)));
        }
    }
}

TEST(PacketFraming, WrittenPacketsReadBackByteForByte) {
    velmora::testing::Runtime rt;
    Socket a(rt.io()), b(rt.io());
    asio::local::connect_pair(a, b);
    const std::vector<Bytes> bodies = {{0}, {1, 2, 3}, Bytes(61024, 7), {0xC7, 1, 0, 0, 0, 2}};
    auto exchange = [&]() -> asio::awaitable<std::vector<Bytes>> {
        std::vector<Bytes> got;
        for (const Bytes& body : bodies) {
            // One packet at a time: the socket pair's buffer holds each whole.
            const Status w = co_await write_packet(a, body, kChannelLimit);
            EXPECT_TRUE(w);
            auto r = co_await read_packet(b, kChannelLimit);
            EXPECT_TRUE(r);
            if (r) got.push_back(std::move(*r));
        }
        co_return got;
    };
    EXPECT_EQ(rt.run(exchange()), bodies);
}

TEST(CaptureEnvelope, NumbersAndOpens) {
    const Bytes payload{'{', '}'};
    const Bytes wrapped = envelope(0x01020304, payload);
    EXPECT_EQ(wrapped, (Bytes{0xC7, 4, 3, 2, 1, '{', '}'}));
    const auto opened = open_envelope(wrapped);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->id, 0x01020304u);
    EXPECT_EQ(Bytes(opened->body.begin(), opened->body.end()), payload);
    EXPECT_TRUE(open_envelope(Bytes{0xC7, 0, 0, 0, 0, 9}));
    EXPECT_FALSE(open_envelope(Bytes{0xC7, 0, 0, 0, 0}));
    EXPECT_FALSE(open_envelope(Bytes{0xC6, 0, 0, 0, 0, 9}));
    EXPECT_FALSE(open_envelope(Bytes{}));
}

}  // namespace
}  // namespace velmora::ipc
