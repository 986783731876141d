#include "desktop/runtime/api_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include "desktop/runtime/retry.hpp"
#include "engine/core/utf8.hpp"
#include "engine/transport/async.hpp"
#include "engine/transport/origin.hpp"
#include "engine/transport/tls.hpp"

namespace velmora::desktop::runtime {
namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;

bool admitted(std::string_view path) { return (path.size() >= 4 && path.starts_with("/v1/")) || path == "/auth/config"; }

bool visible_ascii(std::string_view s) {
    for (unsigned char c : s) {
        if ((c < 32 || c > 126) && c != '\t') return false;
    }
    return true;
}

std::string token_text(const SecretBytes& token) { return std::string(token.view()); }

}  // namespace

Result<std::string> api_target(std::string_view server, std::string_view path) {
    if (!admitted(path)) return fail("Unsupported API path");
    if (path.find("..") != std::string_view::npos || path.find('\\') != std::string_view::npos) return fail("Invalid API path");
    auto origin = transport::parse_server_origin(server);
    if (!origin) return fail(origin.error());
    const std::string base_text = origin->serialize();  // the parsed view points into it
    auto base = urls::parse_uri(base_text);
    auto reference = urls::parse_uri_reference(path);
    if (!base || !reference) return fail("Invalid API path");
    // A dot segment, also a percent-encoded one ("%2e%2e"), is refused before resolution could
    // quietly remove it: a server may decode it into "..".
    for (auto segment : reference->segments()) {
        if (segment == "." || segment == "..") return fail("Invalid API path");
    }
    urls::url resolved;
    if (!urls::resolve(*base, *reference, resolved)) return fail("Invalid API path");
    auto resolved_origin = transport::parse_server_origin(std::string(resolved.scheme()) + "://" +
                                                          std::string(resolved.encoded_host_and_port()));
    if (!resolved_origin || resolved_origin->origin() != origin->origin() || resolved.has_userinfo()) {
        return fail("Invalid API path");
    }
    // The admission rule holds for the path as the server will see it too.
    std::string target(resolved.encoded_path());
    if (!admitted(target)) return fail("Invalid API path");
    if (resolved.has_query()) target += "?" + std::string(resolved.encoded_query());
    return target;
}

std::optional<SecretBytes> session_access_token(Runtime& rt, std::string_view path) {
    constexpr std::string_view prefix = "/v1/remote/sessions/";
    if (path.size() <= 19 || !path.starts_with(prefix)) return std::nullopt;
    std::string_view id = path.substr(prefix.size());
    id = id.substr(0, id.find('/'));
    auto tokens = rt.session_tokens.lock();
    auto it = tokens->find(std::string(id));
    if (it == tokens->end()) return std::nullopt;
    return it->second;
}

Result<json::Value> send_api_request(ApiAuth auth, Runtime& rt, const ApiTransport& transport, std::string_view method,
                                     std::string_view path, const std::optional<json::Value>& body) {
    const std::string server = *rt.server_url.lock();
    auto target = api_target(server, path);
    if (!target) return fail(target.error());
    const bool session_request = std::holds_alternative<SessionAuth>(auth);
    SecretBytes token;
    if (auto* s = std::get_if<SessionAuth>(&auth)) token = std::move(s->token);
    else if (std::holds_alternative<SignInAuth>(auth)) token = *rt.sign_in_token.lock();
    if (http::string_to_verb(method) == http::verb::unknown) return fail("Invalid HTTP method");

    ApiRequest request;
    request.method = std::string(method);
    request.target = *target;
    request.url = *transport::server_origin(server) + *target;
    request.headers.emplace_back("X-Tarnis", "1");
    if (!token.empty()) request.headers.emplace_back("Authorization", "Bearer " + token_text(token));
    if (method == "POST" && path.ends_with("/summary")) request.timeout = std::chrono::seconds(150);
    if (body) {
        request.body = json::to_text(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    const bool cacheable = method == "GET" && !session_request;
    std::optional<EtagEntry> cached;
    if (cacheable) {
        auto cache = rt.etag_cache.lock();
        if (auto it = cache->find(path); it != cache->end()) cached = it->second;
    }
    if (cached) request.headers.emplace_back("If-None-Match", cached->etag);

    auto reply = transport(request);
    // The request's copies of the token go with it.
    for (auto& [name, value] : request.headers) secure_wipe(value.data(), value.size());
    if (!reply) return fail(reply.error());
    if (reply->status == 304 && cached) {
        auto v = json::read<json::Value>(cached->body);
        if (!v) return fail(v.error());
        return std::move(*v);
    }
    if (reply->body.size() > kMaxApiBody) return fail("The server's reply is too large");
    std::string text = utf8::sanitized(reply->body);
    const std::optional<std::string> etag =
        reply->etag && visible_ascii(*reply->etag) ? reply->etag : std::optional<std::string>();
    if (cacheable && reply->status >= 200 && reply->status <= 299) {
        auto cache = rt.etag_cache.lock();
        const auto it = cache->find(path);
        if (!etag) {
            if (it != cache->end()) cache->erase(it);
        } else if (it != cache->end() || cache->size() < kEtagCacheLimit) {
            (*cache)[std::string(path)] = EtagEntry{*etag, text};
        }
    }
    if (reply->status == 401) {
        if (session_request) return fail(std::string(kSessionAccessEnded));
        if (!token.empty()) {
            bool same;
            {
                auto current = rt.sign_in_token.lock();
                same = constant_time_equal(current->span(), token.span());
            }
            std::string suffix;
            if (same && rt.clear_sign_in() == 2) {
                suffix = " This computer could not remove the saved sign-in, so Velmora may be signed in again when it next starts.";
            }
            return fail(std::string(kAuthRequired) + suffix);
        }
    }
    if (reply->status >= 200 && reply->status <= 299) {
        if (text.empty()) return json::Value(nullptr);
        auto v = json::read<json::Value>(text);
        if (!v) return fail(v.error());
        return std::move(*v);
    }
    std::optional<std::string> message;
    if (auto v = json::read<json::Value>(text); v && v->is_object()) {
        if (const json::Value* m = v->find("message"); m != nullptr && m->is_string()) message = *m->as_string();
    }
    if (!message) {
        message = "Server returned " + std::to_string(reply->status) + " " +
                  std::string(retry::reason_phrase(static_cast<std::uint16_t>(reply->status)));
    }
    return fail("API_ERROR:" + std::to_string(reply->status) + ":" + *message);
}

Result<json::Value> call_api(Runtime& rt, const ApiTransport& transport, std::string_view method, std::string_view path,
                             const std::optional<json::Value>& body) {
    if (auto token = session_access_token(rt, path)) {
        return send_api_request(SessionAuth{std::move(*token)}, rt, transport, method, path, body);
    }
    return send_api_request(SignInAuth{}, rt, transport, method, path, body);
}

boost::asio::awaitable<Result<ApiReply>> https_exchange(const ApiRequest& request, const transport::TlsContext& tls) {
    auto url = transport::parse_server_origin(request.url.substr(0, request.url.size() - request.target.size()));
    if (!url) co_return fail(url.error());
    auto stream = co_await transport::open_tls(*url, tls, {});
    if (!stream) co_return fail(stream.error());
    http::request<http::string_body> req(http::string_to_verb(request.method), request.target, 11);
    req.set(http::field::host, transport::host_header(*url));
    for (const auto& [name, value] : request.headers) req.set(name, value);
    if (request.body) req.body() = *request.body;
    req.prepare_payload();
    auto [write_error, written] = co_await http::async_write(*stream, req, transport::use_tuple);
    if (write_error) co_return fail(write_error.message());
    boost::beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(kMaxApiBody);
    auto [read_error, read] = co_await http::async_read(*stream, buffer, parser, transport::use_tuple);
    if (read_error) co_return fail(read_error.message());
    const auto& res = parser.get();
    ApiReply reply;
    reply.status = res.result_int();
    if (auto it = res.find(http::field::etag); it != res.end()) reply.etag = std::string(it->value());
    if (auto it = res.find(http::field::retry_after); it != res.end()) reply.retry_after = std::string(it->value());
    reply.body = res.body();
    co_return reply;
}

ApiTransport https_transport() {
    return [](const ApiRequest& request) -> Result<ApiReply> {
        auto tls = transport::tls_client_config();
        if (!tls) return fail(tls.error());
        boost::asio::io_context io;
        std::optional<Result<ApiReply>> out;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                auto r = co_await transport::with_timeout(https_exchange(request, *tls), request.timeout);
                if (!r) out = fail("The server did not answer in time");
                else out = std::move(*r);
            },
            boost::asio::detached);
        io.run();
        if (!out) return fail("The request ended without a reply");
        return std::move(*out);
    };
}

}  // namespace velmora::desktop::runtime
