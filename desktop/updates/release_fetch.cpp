#include "desktop/updates/release_fetch.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <memory>

#include "engine/transport/async.hpp"

namespace velmora::updates {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using transport::use_tuple;

struct Exchange {
    explicit Exchange(transport::TlsStream s) : stream(std::move(s)) { parser.body_limit(boost::none); }
    transport::TlsStream stream;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    std::array<char, 65536> chunk{};
};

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
    auto ex = std::make_shared<Exchange>(std::move(*stream));
    const std::string wire = "GET " + target + " HTTP/1.1\r\nhost: " + transport::host_header(*origin) +
                             "\r\naccept: */*\r\nconnection: close\r\n\r\n";
    if (auto [ec, n] = co_await asio::async_write(ex->stream, asio::buffer(wire), use_tuple); ec)
        co_return fail(transport::net_error(ec));
    if (auto [ec, n] = co_await http::async_read_header(ex->stream, ex->buffer, ex->parser, use_tuple); ec)
        co_return fail(transport::net_error(ec));
    const unsigned status = ex->parser.get().result_int();
    if (status >= 300 && status <= 399)
        co_return fail("The release server answered HTTP " + std::to_string(status) + "; redirects are not followed");
    if (status < 200 || status > 299) co_return fail("The release server answered HTTP " + std::to_string(status));
    std::optional<std::uint64_t> total;
    if (auto length = ex->parser.content_length()) total = *length;
    if (total && *total > rule.max_bytes) co_return fail(std::string(rule.too_large));

    std::vector<std::uint8_t> body;
    if (total) body.reserve(static_cast<std::size_t>(*total));
    while (!ex->parser.is_done()) {
        auto& b = ex->parser.get().body();
        b.data = ex->chunk.data();
        b.size = ex->chunk.size();
        auto [ec, n] = co_await http::async_read(ex->stream, ex->buffer, ex->parser, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return fail(transport::net_error(ec));
        const std::size_t got = ex->chunk.size() - ex->parser.get().body().size;
        if (got == 0) continue;
        if (got > rule.max_bytes - body.size()) co_return fail(std::string(rule.too_large));
        body.insert(body.end(), ex->chunk.begin(), ex->chunk.begin() + static_cast<std::ptrdiff_t>(got));
        if (rule.progress) rule.progress(body.size(), total);
    }
    co_return body;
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
    if (!done) co_return fail(std::string(rule.timed_out));
    co_return std::move(*done);
}

}  // namespace velmora::updates
