#pragma once
// The UDP socket of a direct path and the addresses at which the peer may
// reach it: the local address toward the reflector (or the default route) and
// the public address a reflector beside the relay saw.

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/direct/addresses.hpp"
#include "engine/transport/async.hpp"

namespace velmora::direct {

namespace asio = boost::asio;
using udp = asio::ip::udp;

inline constexpr std::string_view kNoDirectAddress = "No address for a direct path";
inline constexpr std::size_t kReflectorRequestSize = 64;
inline constexpr std::size_t kReflectorAnswerBuffer = 128;
inline constexpr std::size_t kReflectorNonceSize = 16;
inline constexpr int kReflectorAttempts = 3;
inline constexpr std::chrono::milliseconds kReflectorWaitStep{300};

using ReflectorNonce = std::array<std::uint8_t, kReflectorNonceSize>;

// An owned socket handle, closed on release unless taken.
class SocketHandle {
public:
    SocketHandle() = default;
    explicit SocketHandle(int fd) noexcept : fd_(fd) {}
    SocketHandle(SocketHandle&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept;
    ~SocketHandle();
    int get() const noexcept { return fd_; }
    int release() noexcept { return std::exchange(fd_, -1); }
    bool valid() const noexcept { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// The gathered socket, detached from the runtime so that a QUIC endpoint can take it over.
struct DirectSocket {
    std::vector<SocketAddress> candidates;  // at least one
    SocketHandle socket;
};

SocketAddress to_socket_address(const udp::endpoint& endpoint);
udp::endpoint to_endpoint(const SocketAddress& address);

// The 64-byte request and the check of one answer datagram (with its source).
std::array<std::uint8_t, kReflectorRequestSize> reflector_request(const ReflectorNonce& nonce);
// The answer a reflector gives to a request from `source` (for the development server's reflector).
std::vector<std::uint8_t> reflector_answer(const ReflectorNonce& nonce, const udp::endpoint& source);
// The nonce of a well-formed request, which is exactly 64 bytes.
std::optional<ReflectorNonce> read_reflector_request(std::span<const std::uint8_t> datagram);
std::optional<SocketAddress> read_reflector_answer(std::span<const std::uint8_t> datagram, const udp::endpoint& source,
                                                   const udp::endpoint& reflector, const ReflectorNonce& nonce);

struct ProbeOptions {
    std::chrono::milliseconds wait_step = kReflectorWaitStep;  // attempt n waits n times this
};

// Binds the direct socket ("0.0.0.0:0", or "127.0.0.1:0" for a loopback
// server) and lists its candidates: the local address, then the reflector's
// answer when it is new. A silent reflector only leaves the public address
// out; an empty list fails with kNoDirectAddress.
asio::awaitable<Result<DirectSocket>> gather_candidates(std::optional<udp::endpoint> reflector, bool loopback,
                                                        ProbeOptions options = {});

// The address this PC uses toward `target` (192.0.2.1:9, the default route,
// without one); none for an unspecified or loopback address. Sends nothing.
std::optional<asio::ip::address> local_address_for(std::optional<udp::endpoint> target);

}  // namespace velmora::direct
