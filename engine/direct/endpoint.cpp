/*
 * Prepares what the Host offers for a direct path. Certificate, server configuration, duplicated
 * socket and token come first and the endpoint last; the first step to fail ends the coroutine
 * with its error.
 */
#include "engine/direct/endpoint.hpp"

#include <fcntl.h>

#include "engine/core/random.hpp"

namespace velmora::direct {

Result<DirectToken> random_key() {
    DirectToken out;
    if (!random_bytes(out.span())) return fail(std::string(kNoRandomSource));
    return out;
}

asio::awaitable<Result<HostEndpoint>> host_endpoint_config(DirectSocket socket) {
    auto certificate = make_host_certificate();
    if (!certificate) co_return std::unexpected(std::move(certificate.error()));
    const std::vector<std::vector<std::uint8_t>> chain = {certificate->der};
    auto server = ServerConfig::make(chain, certificate->private_key);
    if (!server) co_return std::unexpected(std::move(server.error()));
    // Duplicated before the socket is moved into the endpoint below. Both descriptors refer to one
    // open socket, so a probe sent through this one leaves from the port the QUIC server listens
    // on.
    SocketHandle probe(::fcntl(socket.socket.get(), F_DUPFD_CLOEXEC, 0));
    if (!probe.valid()) co_return fail_errno("The direct socket could not be duplicated");
    auto token = random_key();
    if (!token) co_return std::unexpected(std::move(token.error()));
    auto endpoint = co_await make_endpoint(std::move(socket.socket), std::move(*server));
    if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
    co_return HostEndpoint{std::move(socket.candidates), certificate->fingerprint, *token, std::move(*endpoint),
                           std::move(probe)};
}

json::Value write_reply(const HostEndpoint& endpoint) {
    return write_reply(endpoint.candidates, endpoint.certificate, endpoint.token);
}

}  // namespace velmora::direct
