/*
 * Opens the UDP socket of a direct path and collects the addresses to offer the peer.
 * gather_candidates binds the socket, adds the local address and then probes the reflector through
 * that same socket, because the public port it reports belongs to the socket that asked. The
 * reflector's datagrams are built and parsed by paired functions that share the magic strings and
 * byte offsets. At the end the socket leaves Asio as a bare descriptor held by a SocketHandle.
 */
#include "engine/direct/probe.hpp"

#include <boost/asio/steady_timer.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "engine/core/random.hpp"
#include "engine/transport/socket.hpp"

namespace velmora::direct {
namespace {

using namespace asio::experimental::awaitable_operators;
using transport::use_tuple;

constexpr std::string_view kRequestMagic = "KZ4WREFL";
constexpr std::string_view kAnswerMagic = "KZ4WRFLX";
// An answer is 8 bytes of magic, 16 of nonce, 1 of family, 2 of port and then the address: 27 + 4
// = 31 for IPv4, 27 + 16 = 43 for IPv6.
constexpr std::size_t kAnswerV4 = 31;
constexpr std::size_t kAnswerV6 = 43;
// The part before the address; a datagram of this size can be indexed up to d[26].
constexpr std::size_t kAnswerMinimum = 27;

bool unusable_local(const asio::ip::address& a) {
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        return a.to_v4().is_unspecified() || bytes[0] == 127;
    }
    return a.is_unspecified() || a.is_loopback();
}

// One request and its wait; true when an answer was taken.
asio::awaitable<std::optional<SocketAddress>> probe_reflector(udp::socket& socket, const udp::endpoint& reflector,
                                                              std::chrono::milliseconds step) {
    // One nonce serves all attempts, so a late answer to the first request is still taken while
    // the second one waits.
    ReflectorNonce nonce{};
    if (!random_bytes(nonce)) co_return std::nullopt;
    const auto request = reflector_request(nonce);
    std::array<std::uint8_t, kReflectorAnswerBuffer> buffer{};
    for (int attempt = 1; attempt <= kReflectorAttempts; ++attempt) {
        auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(request), reflector, use_tuple);
        if (send_ec) co_return std::nullopt;
        // With the default step the waits are 300, 600 and 900 ms, so a silent reflector costs 1.8
        // seconds.
        asio::steady_timer deadline(socket.get_executor(), step * attempt);
        // A datagram that is no valid answer leads back to another receive under the same
        // deadline, so stray traffic cannot lengthen the attempt.
        for (;;) {
            udp::endpoint source;
            auto winner = co_await (socket.async_receive_from(asio::buffer(buffer), source, use_tuple) ||
                                    deadline.async_wait(use_tuple));
            if (winner.index() == 1) break;
            auto [ec, size] = std::get<0>(winner);
            // A receive error ends this attempt early, and the next request goes out without
            // waiting for the rest of the step.
            if (ec) break;
            if (auto answer = read_reflector_answer(std::span(buffer.data(), size), source, reflector, nonce))
                co_return answer;
        }
    }
    co_return std::nullopt;
}

}  // namespace

SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // The other handle is left at -1, so its destructor does not close the descriptor now
        // owned here.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

SocketHandle::~SocketHandle() {
    if (fd_ >= 0) ::close(fd_);
}

SocketAddress to_socket_address(const udp::endpoint& endpoint) {
    SocketAddress out;
    out.port = endpoint.port();
    const asio::ip::address a = endpoint.address();
    if (a.is_v4()) {
        const auto bytes = a.to_v4().to_bytes();
        // IPv4 fills the first four bytes and leaves family at its default, which the V4 tests in
        // to_endpoint and reflector_answer rely on.
        std::copy(bytes.begin(), bytes.end(), out.address.begin());
    } else {
        out.family = SocketAddress::Family::V6;
        const auto v6 = a.to_v6();
        const auto bytes = v6.to_bytes();
        std::copy(bytes.begin(), bytes.end(), out.address.begin());
        out.zone = static_cast<std::uint32_t>(v6.scope_id());
        // Asio has no accessor for the flow information, so it is read from the raw address, where
        // it is in network byte order.
        const auto* raw = reinterpret_cast<const sockaddr_in6*>(endpoint.data());
        out.flow_label = ntohl(raw->sin6_flowinfo);
    }
    return out;
}

udp::endpoint to_endpoint(const SocketAddress& address) {
    if (address.family == SocketAddress::Family::V4) {
        asio::ip::address_v4::bytes_type bytes{};
        std::copy_n(address.address.begin(), 4, bytes.begin());
        return udp::endpoint(asio::ip::address_v4(bytes), address.port);
    }
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(address.address.begin(), address.address.end(), bytes.begin());
    udp::endpoint out(asio::ip::address_v6(bytes, address.zone), address.port);
    reinterpret_cast<sockaddr_in6*>(out.data())->sin6_flowinfo = htonl(address.flow_label);
    return out;
}

std::array<std::uint8_t, kReflectorRequestSize> reflector_request(const ReflectorNonce& nonce) {
    std::array<std::uint8_t, kReflectorRequestSize> out{};
    std::memcpy(out.data(), kRequestMagic.data(), kRequestMagic.size());
    // The nonce follows the 8 magic bytes; the remaining 64 - 24 = 40 bytes stay zero. This makes
    // a request longer than either answer.
    std::copy(nonce.begin(), nonce.end(), out.begin() + 8);
    return out;
}

std::vector<std::uint8_t> reflector_answer(const ReflectorNonce& nonce, const udp::endpoint& source) {
    const SocketAddress a = to_socket_address(source);
    const bool v4 = a.family == SocketAddress::Family::V4;
    std::vector<std::uint8_t> out(kAnswerMagic.begin(), kAnswerMagic.end());
    out.insert(out.end(), nonce.begin(), nonce.end());
    out.push_back(v4 ? 4 : 6);
    // The port goes high byte first: 51820 is 0xCA6C and becomes 0xCA, 0x6C.
    out.push_back(static_cast<std::uint8_t>(a.port >> 8));
    out.push_back(static_cast<std::uint8_t>(a.port));
    out.insert(out.end(), a.address.begin(), a.address.begin() + (v4 ? 4 : 16));
    return out;
}

std::optional<ReflectorNonce> read_reflector_request(std::span<const std::uint8_t> d) {
    // The size is tested first, so the comparison and the copy below stay within the datagram.
    if (d.size() != kReflectorRequestSize || std::memcmp(d.data(), kRequestMagic.data(), kRequestMagic.size()) != 0)
        return std::nullopt;
    ReflectorNonce nonce{};
    std::copy_n(d.begin() + 8, nonce.size(), nonce.begin());
    return nonce;
}

std::optional<SocketAddress> read_reflector_answer(std::span<const std::uint8_t> d, const udp::endpoint& source,
                                                   const udp::endpoint& reflector, const ReflectorNonce& nonce) {
    // The source must be the reflector exactly; for IPv6 that includes flow information and scope.
    if (to_socket_address(source) != to_socket_address(reflector)) return std::nullopt;
    if (d.size() < kAnswerMinimum) return std::nullopt;
    if (std::memcmp(d.data(), kAnswerMagic.data(), kAnswerMagic.size()) != 0) return std::nullopt;
    if (!std::equal(nonce.begin(), nonce.end(), d.begin() + 8)) return std::nullopt;
    SocketAddress out;
    // Family and length have to agree: a 4 in a 43-byte datagram is refused, as is a 6 in a
    // 31-byte one.
    if (d[24] == 4 && d.size() == kAnswerV4) {
        std::copy_n(d.begin() + 27, 4, out.address.begin());
    } else if (d[24] == 6 && d.size() == kAnswerV6) {
        out.family = SocketAddress::Family::V6;
        std::copy_n(d.begin() + 27, 16, out.address.begin());
    } else {
        return std::nullopt;
    }
    out.port = static_cast<std::uint16_t>(d[25] << 8 | d[26]);
    // Nothing can be sent to port 0, so such an answer is no use as a candidate.
    if (out.port == 0) return std::nullopt;
    return out;
}

std::optional<asio::ip::address> local_address_for(std::optional<udp::endpoint> target) {
    const udp::endpoint toward = target ? *target : udp::endpoint(asio::ip::make_address_v4("192.0.2.1"), 9);
    boost::system::error_code ec;
    asio::io_context io;
    udp::socket socket(io);
    ec = transport::open_close_on_exec(socket, udp::v4());
    if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
    if (ec) return std::nullopt;
    // Connecting a UDP socket makes the kernel pick a route and with it the source address,
    // without a packet. The socket is IPv4, so an IPv6 target yields no address.
    socket.connect(toward, ec);
    if (ec) return std::nullopt;
    const udp::endpoint local = socket.local_endpoint(ec);
    if (ec || unusable_local(local.address())) return std::nullopt;
    return local.address();
}

asio::awaitable<Result<DirectSocket>> gather_candidates(std::optional<udp::endpoint> reflector, bool loopback,
                                                        ProbeOptions options) {
    udp::socket socket(co_await asio::this_coro::executor);
    boost::system::error_code ec;
    ec = transport::open_close_on_exec(socket, udp::v4());
    if (!ec)
        socket.bind(udp::endpoint(loopback ? asio::ip::address_v4::loopback() : asio::ip::address_v4::any(), 0), ec);
    if (ec) co_return std::unexpected(transport::net_error(ec));
    // The bind asked for port 0; this reads back the port the kernel chose, which the local
    // candidate needs.
    const udp::endpoint bound = socket.local_endpoint(ec);
    if (ec) co_return std::unexpected(transport::net_error(ec));

    std::vector<SocketAddress> candidates;
    if (loopback) {
        candidates.push_back(to_socket_address(udp::endpoint(asio::ip::address_v4::loopback(), bound.port())));
    } else {
        if (auto local = local_address_for(reflector))
            candidates.push_back(to_socket_address(udp::endpoint(*local, bound.port())));
        if (reflector) {
            // Without address translation the reflector sees the local address and port, and the
            // duplicate is left out.
            if (auto public_address = co_await probe_reflector(socket, *reflector, options.wait_step);
                public_address && std::find(candidates.begin(), candidates.end(), *public_address) == candidates.end())
                candidates.push_back(*public_address);
        }
    }
    if (candidates.empty()) co_return fail(std::string(kNoDirectAddress));
    // Until this point an early return closes the socket through its Asio object; from here the
    // SocketHandle owns the descriptor.
    const int fd = socket.release(ec);
    if (ec) co_return std::unexpected(transport::net_error(ec));
    co_return DirectSocket{std::move(candidates), SocketHandle(fd)};
}

}  // namespace velmora::direct
