/*
 * Performs one HTTPS GET by hand over a fresh TLS connection. A fetch turns the rule's overall
 * limit into a single deadline, splits the URL into an origin to connect to and a request target,
 * then connects, sends and reads under that deadline. Trying several origins repeats the whole
 * fetch for each in turn, so a connection is not carried over from one to the next.
 */
#include "host/update/release_fetch.hpp"

#include <boost/asio/write.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>

#include "engine/transport/async.hpp"
#include "host/update/release_reader.hpp"

namespace velmora::updates {
namespace {

namespace asio = boost::asio;
using transport::use_tuple;

// The connection before there is a stream to close: its wait is cancelled when a limit passes.
asio::awaitable<std::optional<Result<transport::TlsStream>>> connect_within(const ReleaseClient& client,
                                                                            transport::ServerUrl origin,
                                                                            const FetchRule& rule, Deadline deadline) {
    // The result has two layers: an empty optional means a limit passed, while a failure to
    // connect sits in the inner Result.
    auto connecting = transport::open_tls(std::move(origin), client.tls, client.env);
    // No deadline becomes the largest duration instead of a subtraction from it, so that the test
    // for an unlimited wait below can match it exactly.
    auto limit = deadline == kNoDeadline ? std::chrono::steady_clock::duration::max()
                                         : std::chrono::steady_clock::duration(deadline - std::chrono::steady_clock::now());
    // The shorter limit wins: with 20 s left and a read limit of 5 s the connection gets 5 s. A
    // zero read limit means none and must not enter the minimum.
    if (rule.read_limit > std::chrono::steady_clock::duration::zero()) limit = std::min(limit, rule.read_limit);
    if (limit == std::chrono::steady_clock::duration::max()) {
        auto stream = co_await std::move(connecting);
        co_return std::optional<Result<transport::TlsStream>>(std::move(stream));
    }
    if (limit <= std::chrono::steady_clock::duration::zero()) co_return std::nullopt;
    auto bounded = transport::with_timeout(std::move(connecting), limit);
    co_return co_await std::move(bounded);
}

asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_once(const ReleaseClient& client, std::string url,
                                                              const FetchRule& rule, Deadline deadline) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) co_return fail("Invalid release URL: " + parsed.error().message());
    auto origin = transport::parse_server_origin(std::string(parsed->scheme()) + "://" +
                                                 std::string(parsed->encoded_host_and_port()));
    if (!origin) co_return fail(origin.error().context("Invalid release URL"));
    std::string target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
    if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());

    auto connecting = connect_within(client, *origin, rule, deadline);
    auto stream = co_await std::move(connecting);
    if (!stream) co_return fail(std::string(rule.timed_out));
    if (!*stream) co_return fail(std::move(stream->error()));
    auto ex = std::make_shared<transport::TlsStream>(std::move(**stream));
    // The write refers to this text without copying it, so it has to stay in the coroutine's frame
    // until the write has ended.
    const std::string wire = "GET " + target + " HTTP/1.1\r\nhost: " + transport::host_header(*origin) +
                             "\r\naccept: */*\r\nconnection: close\r\n\r\n";
    auto sending = asio::async_write(*ex, asio::buffer(wire), use_tuple);
    auto sent = co_await within_limits(std::move(sending), *ex, rule, deadline);
    if (!sent) co_return fail(std::string(rule.timed_out));
    if (auto [ec, n] = *sent; ec) co_return fail(transport::net_error(ec));
    co_return co_await read_release_answer(*ex, rule, deadline);
}

}  // namespace

Result<ReleaseClient> release_client(transport::Environment env) {
    auto tls = transport::tls_client_config();
    if (!tls) return fail(std::move(tls.error()));
    return ReleaseClient{std::move(*tls), std::move(env)};
}

// Client and rule are held by reference and must outlive the awaited fetch.
asio::awaitable<Result<std::vector<std::uint8_t>>> fetch_release(const ReleaseClient& client, std::string url,
                                                                 const FetchRule& rule) {
    // The whole fetch's limit is a deadline every wait within it keeps, like its own limit.
    const Deadline deadline = rule.limit > std::chrono::steady_clock::duration::zero()
                                  ? std::chrono::steady_clock::now() + rule.limit
                                  : kNoDeadline;
    auto fetching = fetch_once(client, std::move(url), rule, deadline);
    co_return co_await std::move(fetching);
}

// Any failure, an HTTP error status included, moves on to the next origin. Each attempt gets the
// full limit again, so three origins at 20 s may take 60 s. Origin and path are joined as they
// stand, so the path brings its own leading slash.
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
    // Each failed attempt sets the error, so it is unset here only when the list was empty.
    if (!last) co_return fail(std::string(kNoReleaseOrigin));
    co_return fail(std::move(*last));
}

}  // namespace velmora::updates
