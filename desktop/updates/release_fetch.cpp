/*
 * Fetches one URL over a new TLS connection of its own. fetch_release puts the rule's time limit
 * around fetch_once, which connects, sends a single GET and leaves the answer to
 * read_release_answer under the same rule. The client and the rule are passed by reference, so
 * both must live until the awaited fetch ends.
 */
#include "desktop/updates/release_fetch.hpp"

#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <memory>

#include "desktop/updates/release_reader.hpp"
#include "engine/transport/async.hpp"

namespace velmora::updates {
namespace {

namespace asio = boost::asio;
using transport::use_tuple;

asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_once(const ReleaseClient& client, std::string url,
                                                              const FetchRule& rule) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return fail("Invalid release URL: " + parsed.error().message());
    auto origin = transport::parse_server_origin(std::string(parsed->scheme()) + "://" +
                                                 std::string(parsed->encoded_host_and_port()));
    if (!origin) co_return fail(origin.error().context("Invalid release URL"));
    std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

    auto stream = co_await transport::open_tls(*origin, client.tls, client.env);
    if (!stream) co_return fail(std::move(stream.error()));
    auto ex = std::make_shared<transport::TlsStream>(std::move(*stream));
    const std::string wire = "GET " + target + " HTTP/1.1\r\nhost: " + transport::host_header(*origin) +
                             "\r\naccept: */*\r\nconnection: close\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(*ex, asio::buffer(wire), use_tuple); ec)
        co_return fail(transport::net_error(ec));
    co_return co_await read_release_answer(*ex, rule);
}

}  // namespace

Result<ReleaseClient> release_client(transport::Environment env) {
    auto tls = transport::tls_client_config();
    if (!tls) return fail(std::move(tls.error()));
    return ReleaseClient{std::move(*tls), std::move(env)};
}

asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_release(const ReleaseClient& client, std::string url,
                                                                 const FetchRule& rule) {
    auto done = co_await transport::with_timeout(fetch_once(client, std::move(url), rule), rule.limit);
    // The outer result tells whether the time limit was met, the inner one how the fetch itself
    // ended.
    if (!done) co_return fail(std::string(rule.timed_out));
    co_return std::move(*done);
}

}  // namespace velmora::updates
