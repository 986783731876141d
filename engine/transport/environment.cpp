/*
 * Turns a host into a non-empty address list and picks the relay cache, preferring what the
 * Environment supplies over the system resolver or the process-wide cache.
 */
#include "engine/transport/environment.hpp"

#include <boost/asio/ip/tcp.hpp>

#include "engine/transport/relay_origin.hpp"

namespace velmora::transport {

asio::awaitable<Result<Addresses>> resolve(const Environment& env, std::string host) {
    Addresses addresses;
    boost::system::error_code not_literal;
    if (auto literal = asio::ip::make_address(host, not_literal); !not_literal) {
        addresses.push_back(literal);  // an address is not looked up
    } else if (env.resolver) {
        auto r = co_await env.resolver(std::move(host));
        if (!r) co_return std::unexpected(std::move(r.error()));
        addresses = std::move(*r);
    } else {
        asio::ip::tcp::resolver resolver(co_await asio::this_coro::executor);
        // Only addresses are wanted, so the service is the numeric "0", which needs no service
        // lookup, and each endpoint's port is dropped.
        auto [ec, results] =
            co_await resolver.async_resolve(host, "0", asio::ip::resolver_base::numeric_service, use_tuple);
        if (ec) co_return std::unexpected(net_error(ec));
        for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
    }
    // An injected resolver can succeed with an empty list; that becomes an error here.
    if (addresses.empty()) co_return fail(std::string(kNoAddress));
    co_return addresses;
}

RelayOriginCache& relay_cache(const Environment& env) {
    return env.relay_cache != nullptr ? *env.relay_cache : RelayOriginCache::process();
}

}  // namespace velmora::transport
