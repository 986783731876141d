#pragma once
// The reflector beside the relay: a UDP service that tells each sender the
// address and port it saw the request come from.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "engine/core/error.hpp"

namespace velmora::devserver {

namespace asio = boost::asio;

class ReflectorService {
public:
    // Binds `endpoint` (port 0: any free port) and answers until the runtime stops.
    static Result<std::unique_ptr<ReflectorService>> open(asio::io_context& io, asio::ip::udp::endpoint endpoint);
    asio::ip::udp::endpoint endpoint() const { return endpoint_; }
    std::uint64_t requests() const { return requests_; }

private:
    explicit ReflectorService(asio::ip::udp::socket socket);
    asio::awaitable<void> serve();

    asio::ip::udp::socket socket_;
    asio::ip::udp::endpoint endpoint_;
    std::atomic<std::uint64_t> requests_{0};
};

}  // namespace velmora::devserver
