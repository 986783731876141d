#include "tools/devserver/reflector.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "engine/direct/probe.hpp"
#include "engine/transport/async.hpp"

namespace velmora::devserver {

using transport::use_tuple;

ReflectorService::ReflectorService(asio::ip::udp::socket socket)
    : socket_(std::move(socket)), endpoint_(socket_.local_endpoint()) {}

Result<std::unique_ptr<ReflectorService>> ReflectorService::open(asio::io_context& io,
                                                                 asio::ip::udp::endpoint endpoint) {
    asio::ip::udp::socket socket(io);
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    // Not inherited by the programs a test starts beside the server.
    if (!ec && ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC) != 0)
        ec.assign(errno, boost::system::system_category());
    if (!ec) socket.bind(endpoint, ec);
    if (ec) return fail("Cannot open the reflector on port " + std::to_string(endpoint.port()) + ": " + ec.message());
    std::unique_ptr<ReflectorService> service(new ReflectorService(std::move(socket)));
    asio::co_spawn(io, service->serve(), asio::detached);
    return service;
}

asio::awaitable<void> ReflectorService::serve() {
    std::array<std::uint8_t, direct::kReflectorAnswerBuffer> buffer{};
    for (;;) {
        asio::ip::udp::endpoint source;
        auto [ec, size] = co_await socket_.async_receive_from(asio::buffer(buffer), source, use_tuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        const auto nonce = direct::read_reflector_request(std::span(buffer.data(), size));
        if (!nonce) continue;
        ++requests_;
        const auto answer = direct::reflector_answer(*nonce, source);
        co_await socket_.async_send_to(asio::buffer(answer), source, use_tuple);
    }
}

}  // namespace velmora::devserver
