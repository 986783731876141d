#pragma once
// What the transport takes from its surroundings: the clock of its cache, the
// relay-origin cache, the name resolver and the time limits. Programs use the
// defaults; tests give a manual clock, their own cache, a resolver that maps
// test names to loopback addresses, and short limits.

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine/core/clock.hpp"
#include "engine/transport/async.hpp"

namespace velmora::transport {

class RelayOriginCache;

using Addresses = std::vector<asio::ip::address>;
// Resolves a host name (an IPv6 literal without brackets) to its addresses, in order.
using Resolver = std::function<asio::awaitable<Result<Addresses>>(std::string host)>;

struct Timeouts {
    std::chrono::milliseconds relay_lookup{3000};       // the whole relay-origin request
    std::chrono::milliseconds reflector_resolve{3000};  // resolving the reflector's name
    std::chrono::milliseconds relay_connect{5000};      // opening a looked-up relay
    std::chrono::milliseconds noise_handshake{150000};  // the whole Noise handshake
};

struct Environment {
    const Clock* clock = &system_clock();
    RelayOriginCache* relay_cache = nullptr;  // nullptr: the process-wide cache
    Resolver resolver;                        // empty: the system's resolver
    Timeouts timeouts;
};

inline constexpr std::string_view kNoAddress = "could not resolve to any address";

// The host's addresses (an address literal is its own) through the environment's
// resolver; never an empty list.
asio::awaitable<Result<Addresses>> resolve(const Environment& env, std::string host);
RelayOriginCache& relay_cache(const Environment& env);

}  // namespace velmora::transport
