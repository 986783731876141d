#pragma once
// One HTTPS request to the development server, for its plain API and test hooks.

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <string>
#include <utility>
#include <vector>

#include "engine/transport/tls.hpp"

namespace velmora::testing {

struct HttpAnswer {
    unsigned status = 0;
    std::string body;
    std::string content_type;
    std::string location;
    std::string set_cookie;
    std::string security_policy;  // Content-Security-Policy
    std::string content_disposition;
};

inline boost::asio::awaitable<Result<HttpAnswer>> https_request(std::string origin, boost::beast::http::verb method,
                                                               std::string target, std::string body = {},
                                                               // set after the JSON content type; an empty value removes a header
                                                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    namespace http = boost::beast::http;
    using transport::use_tuple;
    auto url = transport::parse_server_origin(origin);
    if (!url) co_return std::unexpected(url.error());
    auto tls = transport::tls_client_config();
    if (!tls) co_return std::unexpected(tls.error());
    auto stream = co_await transport::open_tls(*url, *tls, {});
    if (!stream) co_return std::unexpected(stream.error());
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, transport::host_header(*url));
    request.set(http::field::content_type, "application/json");
    for (const auto& [name, value] : headers) {
        if (value.empty()) request.erase(name);
        else request.set(name, value);
    }
    request.body() = std::move(body);
    request.prepare_payload();
    if (auto [ec, n] = co_await http::async_write(*stream, request, use_tuple); ec)
        co_return std::unexpected(transport::net_error(ec));
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (auto [ec, n] = co_await http::async_read(*stream, buffer, response, use_tuple); ec)
        co_return std::unexpected(transport::net_error(ec));
    co_return HttpAnswer{response.result_int(), std::move(response.body()),
                         std::string(response[http::field::content_type]), std::string(response[http::field::location]),
                         std::string(response[http::field::set_cookie]), std::string(response["Content-Security-Policy"]),
                         std::string(response[http::field::content_disposition])};
}

}  // namespace velmora::testing
