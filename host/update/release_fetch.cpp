#include "host/update/release_fetch.hpp"

#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <memory>

#include "engine/transport/async.hpp"
#include "host/update/release_reader.hpp"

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

    auto connecting = transport::open_tls(*origin, client.tls, client.env);
    auto stream = co_await within_read_limit(std::move(connecting), rule);
    if (!stream) co_return fail(std::string(rule.timed_out));
    if (!*stream) co_return fail(std::move(stream->error()));
    auto ex = std::make_shared<transport::TlsStream>(std::move(**stream));
    const std::string wire = "GET " + target + " HTTP/1.1\r\nhost: " + transport::host_header(*origin) +
                             "\r\naccept: */*\r\nconnection: close\r\n\r\n";
    auto sending = asio::async_write(*ex, asio::buffer(wire), use_tuple);
    auto sent = co_await within_read_limit(std::move(sending), rule);
    if (!sent) co_return fail(std::string(rule.timed_out));
    if (auto [ec, n] = *sent; ec) co_return fail(transport::net_error(ec));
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
    if (rule.limit <= std::chrono::steady_clock::duration::zero()) {
        auto unbounded = fetch_once(client, std::move(url), rule);
        co_return co_await std::move(unbounded);
    }
    auto done = co_await transport::with_timeout(fetch_once(client, std::move(url), rule), rule.limit);
    if (!done) co_return fail(std::string(rule.timed_out));
    co_return std::move(*done);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_from_origins(const ReleaseClient& client,
                                                                      std::span<const std::string> origins,
                                                                      std::string path, FetchRule rule) {
    std::optional<Error> last;
    for (const std::string& origin : origins) {
        auto fetching = fetch_release(client, origin + path, rule);
        auto body = co_await std::move(fetching);
        if (body) co_return body;
        last = std::move(body.error());
    }
    if (!last) co_return fail(std::string(kNoReleaseOrigin));
    co_return fail(std::move(*last));
}

}  // namespace velmora::updates
