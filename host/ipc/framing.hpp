#pragma once
// The packet framing of the worker pipes (and of the other pipes between the
// service and its helpers): a 32-bit little-endian length of 1 to the
// channel's limit, then that many bytes. It runs over any Asio byte stream.
// Also the envelope that numbers the requests and replies of the capture pipe.

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/core/little_endian.hpp"
#include "engine/transport/async.hpp"

namespace velmora::ipc {

namespace asio = boost::asio;

// Pipes -1 and -2 both ways, and the start exchange on -0.
inline constexpr std::size_t kChannelLimit = 61024;
// Pipe -0 after the start exchange, the 5-byte envelope included.
inline constexpr std::size_t kCaptureRequestLimit = 61029;
inline constexpr std::size_t kCaptureReplyLimit = 16842765;

inline constexpr std::string_view kPacketTooLarge = "IPC packet exceeds its channel limit";
inline constexpr std::string_view kEarlyEof = "early eof";

// One packet's body. A stream that ends before the length is complete gives
// the end-of-file error, one that ends inside the body "early eof"; nothing
// of a body past the limit is read.
template <class Stream>
asio::awaitable<Result<std::vector<std::uint8_t>>> read_packet(Stream& stream, std::size_t limit) {
    std::array<std::uint8_t, 4> header{};
    for (std::size_t got = 0; got < header.size();) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(header.data() + got, header.size() - got),
                                                       transport::use_tuple);
        got += n;
        if (ec && got < header.size()) co_return fail(transport::net_error(ec));
    }
    const std::uint32_t size = get_le<std::uint32_t>(header.data());
    if (size == 0 || size > limit) co_return fail(std::string(kPacketTooLarge));
    std::vector<std::uint8_t> body(size);
    for (std::size_t got = 0; got < body.size();) {
        auto [ec, n] = co_await stream.async_read_some(asio::buffer(body.data() + got, body.size() - got),
                                                       transport::use_tuple);
        got += n;
        if (ec && got < body.size()) {
            if (ec == asio::error::eof) co_return fail(std::string(kEarlyEof));
            co_return fail(transport::net_error(ec));
        }
    }
    co_return body;
}

// Writes the length, then the body; refuses a body of 0 bytes or past the
// limit before writing anything.
template <class Stream>
asio::awaitable<Status> write_packet(Stream& stream, std::span<const std::uint8_t> body, std::size_t limit) {
    if (body.empty() || body.size() > limit) co_return fail(std::string(kPacketTooLarge));
    if (body.size() > UINT32_MAX) co_return fail("out of range integral type conversion attempted");
    std::array<std::uint8_t, 4> header{};
    put_le<std::uint32_t>(header.data(), static_cast<std::uint32_t>(body.size()));
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(body.data(), body.size())};
    auto [ec, n] = co_await asio::async_write(stream, buffers, transport::use_tuple);
    if (ec) co_return fail(transport::net_error(ec));
    co_return Status{};
}

inline constexpr std::uint8_t kCaptureEnvelope = 0xC7;

// 0xC7, the request id as 32-bit little-endian, the payload or reply.
std::vector<std::uint8_t> envelope(std::uint32_t id, std::span<const std::uint8_t> body);

struct Enveloped {
    std::uint32_t id = 0;
    std::span<const std::uint8_t> body;
};

// Nothing for a packet of fewer than 6 bytes or without the 0xC7 mark.
std::optional<Enveloped> open_envelope(std::span<const std::uint8_t> packet) noexcept;

}  // namespace velmora::ipc
