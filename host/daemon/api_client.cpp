#include "host/daemon/api_client.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>

#include <array>
#include <cstdio>
#include <memory>

#include "engine/json/json.hpp"
#include "engine/transport/async.hpp"
#include "host/signed/request_checks.hpp"

namespace velmora::daemon {
namespace {

namespace asio = boost::asio;
using transport::use_tuple;

bool visible_or_tab(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 32 || b > 126)) return false;
    }
    return true;
}

// What an HTTP client refuses to send as a header value: line breaks, NUL and other controls.
bool valid_header_value(std::string_view value) {
    for (const char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 32 && b != '\t') || b == 127) return false;
    }
    return true;
}

void put(SecretBytes& out, std::string_view text) {
    out.append({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The whole request as it goes on the wire, in a buffer wiped when released (it holds the secret).
Result<SecretBytes> wire_request(const ApiRequest& request, transport::ServerUrl& url_out) {
    if (request.fault) return fail(*request.fault);
    auto url = boost::urls::parse_uri(request.url);
    if (!url) return fail("Invalid Host API URL: " + url.error().message());
    auto origin = transport::parse_server_origin(std::string(url->scheme()) + "://" +
                                                 std::string(url->encoded_host_and_port()));
    if (!origin) return fail(origin.error().context("Invalid Host API URL"));
    std::string target = url->encoded_path().empty() ? "/" : std::string(url->encoded_path());
    if (url->has_query()) target += "?" + std::string(url->encoded_query());
    for (const auto& [name, value] : request.headers)
        if (!valid_header_value(value.view())) return fail("Invalid value of the header " + name);

    SecretBytes wire;
    put(wire, http::to_string(request.method));
    put(wire, " ");
    put(wire, target);
    put(wire, " HTTP/1.1\r\nhost: ");
    put(wire, transport::host_header(*origin));
    put(wire, "\r\naccept: */*\r\n");
    for (const auto& [name, value] : request.headers) {
        put(wire, name);
        put(wire, ": ");
        wire.append(value.span());
        put(wire, "\r\n");
    }
    if (request.body) {
        put(wire, "content-type: application/json\r\ncontent-length: ");
        put(wire, std::to_string(request.body->size()));
        put(wire, "\r\n\r\n");
        put(wire, *request.body);
    } else if (request.method == http::verb::post) {
        put(wire, "content-length: 0\r\n\r\n");
    } else {
        put(wire, "\r\n");
    }
    url_out = std::move(*origin);
    return wire;
}

// One open answer: the connection and the parser that reads its body piece by piece.
struct Exchange {
    explicit Exchange(transport::TlsStream s) : stream(std::move(s)) { parser.body_limit(boost::none); }
    transport::TlsStream stream;
    boost::beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    std::array<char, 16384> chunk{};
};

asio::awaitable<Result<std::optional<std::string>>> next_chunk(std::shared_ptr<Exchange> ex) {
    while (!ex->parser.is_done()) {
        auto& body = ex->parser.get().body();
        body.data = ex->chunk.data();
        body.size = ex->chunk.size();
        auto [ec, n] = co_await http::async_read(ex->stream, ex->buffer, ex->parser, use_tuple);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) co_return fail(transport::net_error(ec));
        const std::size_t got = ex->chunk.size() - ex->parser.get().body().size;
        if (got > 0) co_return std::optional<std::string>(std::string(ex->chunk.data(), got));
    }
    co_return std::optional<std::string>();
}

std::string seconds_text(retry::Duration d) {
    char text[64];
    std::snprintf(text, sizeof text, "%.9gs", std::chrono::duration<double>(d).count());
    return text;
}

}  // namespace

std::string HostApiStatus::text() const { return "Host API returned HTTP " + std::to_string(status); }

std::string HostApiStatus::debug() const {
    return "HostApiStatus { status: " + std::to_string(status) +
           ", retry_after: " + (retry_after ? "Some(" + seconds_text(*retry_after) + ")" : std::string("None")) + " }";
}

Result<HttpClient> build_api_client(std::chrono::steady_clock::duration limit, transport::Environment env) {
    auto tls = transport::tls_client_config();
    if (!tls) return fail(std::move(tls.error()));
    HttpClient client;
    client.tls = std::move(*tls);
    client.limit = limit;
    client.env = std::move(env);
    return client;
}

std::optional<retry::Duration> answer_retry_delay(std::uint16_t status, const std::optional<std::string>& retry_after) {
    if (!retry_after || !visible_or_tab(*retry_after)) return retry::retry_after_delay(status, std::nullopt);
    return retry::retry_after_delay(status, *retry_after);
}

Status append_chunk(std::string& body, std::string_view chunk) {
    if (chunk.size() > kMaxApiResponse - body.size()) return fail(std::string(kResponseTooLarge));
    body.append(chunk);
    return {};
}

asio::awaitable<Result<std::string>> read_api_body(ApiAnswer& answer) {
    std::string body;
    for (;;) {
        auto chunk = co_await answer.body();
        if (!chunk) co_return fail(std::move(chunk.error()));
        if (!*chunk) co_return body;
        if (auto added = append_chunk(body, **chunk); !added) co_return fail(std::move(added.error()));
    }
}

asio::awaitable<ApiResult<json::Value>> read_api_response(ApiAnswer answer) {
    const auto delay = answer_retry_delay(answer.status, answer.retry_after);
    auto body = co_await read_api_body(answer);
    if (!body) co_return std::unexpected(ApiError(std::move(body.error())));
    if (answer.status < 200 || answer.status > 299) co_return std::unexpected(ApiError(HostApiStatus{answer.status, delay}));
    auto value = json::read<json::Value>(*body);
    if (!value) co_return std::unexpected(ApiError(std::move(value.error())));
    co_return std::move(*value);
}

asio::awaitable<Result<ApiAnswer>> send_request(const HttpClient& client, ApiRequest request) {
    transport::ServerUrl url;
    auto wire = wire_request(request, url);
    std::optional<Result<ApiAnswer>> stood_in;
    if (wire && client.exchange) stood_in = co_await client.exchange(request);
    // A body may carry a secret (a new Host secret): from here only the wiped wire holds it.
    if (request.body) secure_wipe(request.body->data(), request.body->size());
    if (!wire) co_return fail(std::move(wire.error()));
    if (stood_in) co_return std::move(*stood_in);
    const auto deadline = std::chrono::steady_clock::now() + client.limit;
    const Error timed_out("The Host API request timed out");

    auto stream = co_await transport::with_timeout(transport::open_tls(url, client.tls, client.env), client.limit);
    if (!stream) co_return fail(timed_out);
    if (!*stream) co_return fail(std::move(stream->error()));
    auto ex = std::make_shared<Exchange>(std::move(**stream));
    // The one limit also bounds sending and every read of the answer, the body's included.
    boost::beast::get_lowest_layer(ex->stream).expires_at(deadline);
    if (auto [ec, n] = co_await asio::async_write(ex->stream, asio::buffer(wire->data(), wire->size()), use_tuple); ec)
        co_return fail(transport::net_error(ec));
    if (auto [ec, n] = co_await http::async_read_header(ex->stream, ex->buffer, ex->parser, use_tuple); ec)
        co_return fail(transport::net_error(ec));
    ApiAnswer answer;
    const auto& head = ex->parser.get();
    answer.status = static_cast<std::uint16_t>(head.result_int() > 65535 ? 65535 : head.result_int());
    if (auto it = head.find(http::field::retry_after); it != head.end()) answer.retry_after = std::string(it->value());
    answer.body = [ex] { return next_chunk(ex); };
    co_return answer;
}

ApiRequest host_api_request(const identity::Config& config, std::string_view secret, http::verb method,
                            std::string_view path) {
    ApiRequest request;
    request.method = method;
    // The Host id is the server's: it reaches the path only as one segment.
    auto host = signed_requests::path_segment(config.host_id);
    if (!host) request.fault = host.error();
    request.url = config.server + "/v1/remote/hosts/" + (host ? *host : std::string()) + std::string(path);
    request.headers.emplace_back("X-Tenant-Id", SecretBytes(config.tenant_id));
    request.headers.emplace_back("X-Host-Secret", SecretBytes(secret));
    return request;
}

HostApi HostApi::of(const identity::Config& config, HttpClient client) {
    return HostApi{config.server, config.tenant_id, config.credential, std::move(client)};
}

asio::awaitable<ApiResult<json::Value>> HostApi::post(const identity::Config& config, const HttpClient& client,
                                                      std::string path, json::Value body) {
    ApiRequest request;
    request.method = http::verb::post;
    request.url = config.server + path;
    request.headers.emplace_back("X-Tenant-Id", SecretBytes(config.tenant_id));
    request.headers.emplace_back("X-Host-Secret", config.credential);
    request.body = json::to_text(body);
    auto answer = co_await send_request(client, std::move(request));
    if (!answer) co_return std::unexpected(ApiError(std::move(answer.error())));
    co_return co_await read_api_response(std::move(*answer));
}

asio::awaitable<Result<std::pair<std::uint16_t, json::Value>>> HostApi::send_json(ApiRequest request) const {
    request.headers.emplace_back("X-Tenant-Id", SecretBytes(tenant_id));
    request.headers.emplace_back("X-Host-Secret", secret);
    auto answer = co_await send_request(client, std::move(request));
    if (!answer) co_return fail(std::move(answer.error()));
    auto body = co_await read_api_body(*answer);
    if (!body) co_return fail(std::move(body.error()));
    auto value = json::from_text<json::Value>(*body);
    co_return std::pair<std::uint16_t, json::Value>(answer->status, value ? std::move(*value) : json::Value(nullptr));
}

asio::awaitable<Result<std::pair<std::uint16_t, json::Value>>> HostApi::post_json(std::string path,
                                                                                  json::Value body) const {
    ApiRequest request;
    request.method = http::verb::post;
    request.url = server + path;
    request.body = json::to_text(body);
    co_return co_await send_json(std::move(request));
}

asio::awaitable<Result<std::pair<std::uint16_t, json::Value>>> HostApi::get_json(std::string path) const {
    ApiRequest request;
    request.url = server + path;
    co_return co_await send_json(std::move(request));
}

RegisteredKey registered_key_of(std::uint16_t status, const ApiResult<json::Value>& read) {
    if (status == 401 || status == 403) return KeyRejected{};
    if (status == 404) return KeyUnknown{};
    if (!read) return KeyUnavailable{};
    const json::Value* key = read->find("publicKey");
    if (key == nullptr || !key->is_string()) return KeyUnavailable{};
    return RegisteredPublicKey{*key->as_string()};
}

asio::awaitable<RegisteredKey> query_registered_key(std::string_view secret, const HttpClient& client,
                                                    const identity::Config& config) {
    auto answer = co_await send_request(client, host_api_request(config, secret, http::verb::get, "/key"));
    if (!answer) co_return KeyUnavailable{};
    const std::uint16_t status = answer->status;
    // The body of a refusal is not read.
    if (status == 401 || status == 403 || status == 404) co_return registered_key_of(status, json::Value(nullptr));
    co_return registered_key_of(status, co_await read_api_response(std::move(*answer)));
}

std::string_view first_scalars(std::string_view text, std::size_t scalars) {
    std::size_t at = 0;
    for (std::size_t n = 0; at < text.size() && n < scalars; ++n) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

asio::awaitable<ApiResult<void>> post_session_event(audit::EventLog& log, const identity::Config& config,
                                                    const HttpClient& client, std::string_view session_id,
                                                    std::string_view kind, std::string_view detail) {
    const std::string_view cut = first_scalars(detail, kEventDetailScalars);
    const std::string line = "host=" + config.host_id + " session=" + std::string(session_id) +
                             " event=" + std::string(kind) + " " + std::string(cut);
    if (auto logged = audit::report_event(log, line); !logged) co_return std::unexpected(ApiError(logged.error()));
    auto host = signed_requests::path_segment(config.host_id);
    if (!host) co_return std::unexpected(ApiError(std::move(host.error())));
    auto session = signed_requests::path_segment(session_id);
    if (!session) co_return std::unexpected(ApiError(std::move(session.error())));
    json::Object body;
    body["kind"] = std::string(kind);
    body["detail"] = std::string(cut);
    std::string path = "/v1/remote/hosts/" + *host + "/sessions/" + *session + "/events";
    auto posted = co_await HostApi::post(config, client, std::move(path), std::move(body));
    if (!posted) co_return std::unexpected(std::move(posted.error()));
    co_return ApiResult<void>{};
}

}  // namespace velmora::daemon
