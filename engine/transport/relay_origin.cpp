#include "engine/transport/relay_origin.hpp"

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "engine/json/json.hpp"
#include "engine/transport/tls.hpp"

namespace velmora::transport {
namespace {

namespace http = boost::beast::http;

// Servers that are their own relay: localhost and address literals.
bool never_looked_up(const ServerUrl& url) {
    return url.host_kind != HostKind::domain || url.host == "localhost";
}

// One GET of the relay origin; nothing on any failure. Redirects are not followed.
asio::awaitable<std::optional<RelayOrigin>> ask_server(std::string server, ServerUrl url, Environment env) {
    auto tls = tls_client_config();
    if (!tls) co_return std::nullopt;
    auto stream = co_await open_tls(url, *tls, env);
    if (!stream) co_return std::nullopt;

    http::request<http::empty_body> request(http::verb::get, kRelayOriginTarget, 11);
    request.set(http::field::host, host_header(url));
    if (auto [ec, n] = co_await http::async_write(*stream, request, use_tuple); ec) co_return std::nullopt;

    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxRelayOriginBody);
    if (auto [ec, n] = co_await http::async_read(*stream, buffer, parser, use_tuple); ec) co_return std::nullopt;
    const auto& response = parser.get();
    if (response.result_int() < 200 || response.result_int() > 299) co_return std::nullopt;

    auto body = json::from_text<json::Value>(response.body());
    if (!body) co_return std::nullopt;
    const json::Value* relay_text = body->find("relay");
    if (relay_text == nullptr || !relay_text->is_string()) co_return std::nullopt;
    auto relay = allowed_relay(server, *relay_text->as_string());
    if (!relay) co_return std::nullopt;

    RelayOrigin origin{*relay, std::nullopt};
    if (const json::Value* reflector = body->find("reflector"); reflector != nullptr && reflector->is_string())
        origin.reflector = parse_reflector(origin.relay, *reflector->as_string());
    co_return origin;
}

}  // namespace

std::optional<RelayOriginCache::Entry> RelayOriginCache::find(std::string_view server,
                                                              std::chrono::steady_clock::time_point now) {
    auto lock = entries_.lock_sound();
    if (!lock) return std::nullopt;
    const auto it = (*lock)->find(server);
    if (it == (*lock)->end() || !(now < it->second.expiry)) return std::nullopt;
    return it->second;
}

void RelayOriginCache::store(std::string server, Entry entry) {
    auto lock = entries_.lock_sound();
    if (!lock) return;
    (**lock).insert_or_assign(std::move(server), std::move(entry));
}

RelayOriginCache& RelayOriginCache::process() {
    static RelayOriginCache cache;
    return cache;
}

asio::awaitable<std::optional<RelayOrigin>> relay_origin(std::string server, Environment env) {
    auto url = parse_server_origin(server);
    if (!url || never_looked_up(*url)) co_return std::nullopt;

    RelayOriginCache& cache = relay_cache(env);
    if (auto entry = cache.find(server, env.clock->steady_now())) {
        if (!entry->relay) co_return std::nullopt;
        co_return RelayOrigin{std::move(*entry->relay), std::move(entry->reflector)};
    }

    auto answer = co_await with_timeout(ask_server(server, *url, env), env.timeouts.relay_lookup);
    if (co_await cancelled()) co_return std::nullopt;
    std::optional<RelayOrigin> origin = answer ? std::move(*answer) : std::nullopt;
    RelayOriginCache::Entry entry{env.clock->steady_now() + kRelayOriginLifetime, std::nullopt, std::nullopt};
    if (origin) {
        entry.relay = origin->relay;
        entry.reflector = origin->reflector;
    }
    cache.store(std::move(server), std::move(entry));
    co_return origin;
}

asio::awaitable<std::optional<asio::ip::udp::endpoint>> reflector_address(std::string server, Environment env) {
    auto origin = co_await relay_origin(std::move(server), env);
    if (!origin || !origin->reflector) co_return std::nullopt;
    std::string host = origin->reflector->host;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    auto addresses = co_await with_timeout(resolve(env, std::move(host)), env.timeouts.reflector_resolve);
    if (!addresses || !*addresses) co_return std::nullopt;
    for (const auto& a : **addresses)
        if (a.is_v4()) co_return asio::ip::udp::endpoint(a, origin->reflector->port);
    co_return std::nullopt;
}

}  // namespace velmora::transport
