#pragma once
// The Host's endpoint for one direct-path offer: a fresh certificate, a fresh
// token and a QUIC server on the gathered direct socket, with a second handle
// of that socket for the probes.

#include <vector>

#include "engine/direct/offer.hpp"
#include "engine/direct/quic.hpp"

namespace velmora::direct {

inline constexpr std::string_view kNoRandomSource = "No secure random source";

struct HostEndpoint {
    std::vector<SocketAddress> candidates;
    Fingerprint certificate{};
    DirectToken token;
    Endpoint endpoint;
    SocketHandle probe_socket;  // same UDP port, not inherited by child processes
};

// 32 bytes from the secure random source.
Result<DirectToken> random_key();

// Prepares the endpoint on `socket` (taken over; closed on failure).
asio::awaitable<Result<HostEndpoint>> host_endpoint_config(DirectSocket socket);

// The acceptance the Host sends for its prepared endpoint.
json::Value write_reply(const HostEndpoint& endpoint);

}  // namespace velmora::direct
