/*
 * Turns a method, a path and an optional JSON body into one HTTPS exchange with the configured
 * server, and the reply into a JSON value or an error text. call_api picks the authorisation;
 * send_api_request then has api_target check the path, runs the request through the given
 * transport and applies the outcome to the state in Runtime: the ETag cache and the sign-in.
 * https_transport supplies a transport that runs https_exchange to its end on the calling thread.
 * Locks on Runtime are held only for short lookups and updates, not while the transport runs.
 */
#include "desktop/runtime/api_proxy.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http.hpp>
#include <boost/url.hpp>

#include <cstring>

#include "desktop/runtime/header_text.hpp"
#include "desktop/runtime/retry.hpp"
#include "engine/core/utf8.hpp"
#include "engine/transport/async.hpp"
#include "engine/transport/origin.hpp"
#include "engine/transport/tls.hpp"

// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete
// once these frames are inlined into their callers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace velmora::desktop::runtime {
namespace {

namespace http = boost::beast::http;
namespace urls = boost::urls;

// "/auth/config" must match exactly, so the same path with a query is refused. api_target applies
// this twice, to the path as given and to the encoded path without its query.
bool admitted(std::string_view path) { return (path.size() >= 4 && path.starts_with("/v1/")) || path == "/auth/config"; }

// No ".." and no backslash anywhere.
bool path_rule_holds(std::string_view s) { return s.find("..") == std::string_view::npos && s.find('\\') == std::string_view::npos; }

// Looks at the two characters after each "%", in either case of the "c". The bound i + 2 < size
// ends the search at a "%" too near the end to have two characters after it.
bool contains_encoded_backslash(std::string_view s) {
    for (std::size_t i = s.find('%'); i != std::string_view::npos && i + 2 < s.size(); i = s.find('%', i + 1)) {
        if (s[i + 1] == '5' && (s[i + 2] == 'c' || s[i + 2] == 'C')) return true;
    }
    return false;
}

// Overwrites a text, inline buffer and spare room included.
void wipe_text(std::string& s) noexcept { secure_wipe(s.data(), s.capacity()); }

// The request as it goes on the wire, built in one wiped buffer sized once: the authorisation
// is among its fields, and a single buffer is written without being copied on the way.
SecretBytes request_bytes(const ApiRequest& request, std::string_view host) {
    static constexpr std::string_view kSeparator = ": ", kLineEnd = "\r\n";
    const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
    // A POST, PUT or PATCH without a body still announces "Content-Length: 0", while a GET without
    // one sends no length field.
    const bool sized = request.body || request.method == "POST" || request.method == "PUT" || request.method == "PATCH";
    const std::string length = std::to_string(body.size());
    // This sum must equal what the put calls below write, because they copy without a bounds
    // check; a field added there must be counted here. A GET of "/v1/a" on host "h" with no other
    // fields takes 20 bytes for the request line, 9 for Host and 2 for the blank line, so 31.
    std::size_t size = request.method.size() + 1 + request.target.size() + std::string_view(" HTTP/1.1").size() +
                       kLineEnd.size() + std::string_view("Host").size() + kSeparator.size() + host.size() +
                       kLineEnd.size() + kLineEnd.size() + body.size();
    for (const auto& [name, value] : request.headers) size += name.size() + kSeparator.size() + value.size() + kLineEnd.size();
    if (sized) size += std::string_view("Content-Length").size() + kSeparator.size() + length.size() + kLineEnd.size();
    SecretBytes out(size);
    std::uint8_t* at = out.data();
    const auto put = [&](std::string_view text) {
        if (text.empty()) return;  // an empty body has no data pointer to copy from
        std::memcpy(at, text.data(), text.size());
        at += text.size();
    };
    const auto field = [&](std::string_view name, std::string_view value) {
        put(name);
        put(kSeparator);
        put(value);
        put(kLineEnd);
    };
    put(request.method);
    put(" ");
    put(request.target);
    put(" HTTP/1.1");
    put(kLineEnd);
    field("Host", host);
    for (const auto& [name, value] : request.headers) field(name, value);
    if (sized) field("Content-Length", length);
    put(kLineEnd);
    put(body);
    return out;
}

}  // namespace

Result<std::string> api_target(std::string_view server, std::string_view path) {
    if (!admitted(path)) return fail("Unsupported API path");
    // This look covers the query as well, so ".." in a query value is refused even though the
    // segment check below sees only the path.
    if (!path_rule_holds(path)) return fail("Invalid API path");
    auto origin = transport::parse_server_origin(server);
    if (!origin) return fail(origin.error());
    const std::string base_text = origin->serialize();  // the parsed view points into it
    auto base = urls::parse_uri(base_text);
    auto reference = urls::parse_uri_reference(path);
    if (!base || !reference) return fail("Invalid API path");
    // The rule holds for each segment as a server decodes it: "%2e%2e" is "..", "%5c" a
    // backslash. A ";" parameter is refused too, as a server that drops parameters before it
    // removes dot segments would read "..;" as "..".
    for (auto segment : reference->segments()) {
        if (segment == "." || !path_rule_holds(segment) || segment.find(';') != std::string::npos) {
            return fail("Invalid API path");
        }
    }
    urls::url resolved;
    if (!urls::resolve(*base, *reference, resolved)) return fail("Invalid API path");
    // The origin is rebuilt from the resolved scheme, host and port and compared in parsed form,
    // so a reference that leads to another server or carries user info is refused.
    auto resolved_origin = transport::parse_server_origin(std::string(resolved.scheme()) + "://" +
                                                          std::string(resolved.encoded_host_and_port()));
    if (!resolved_origin || resolved_origin->origin() != origin->origin() || resolved.has_userinfo()) {
        return fail("Invalid API path");
    }
    // The path goes on the wire as given: resolving decodes "%2F", which would split an id that
    // was encoded as one segment into two. With no dot segments (refused above) an absolute path
    // resolves to itself. The admission rule and the path rule hold for it too.
    std::string target(reference->encoded_path());
    // The segment loop judged the decoded path; this judges the encoded text that is really sent.
    if (!admitted(target) || !path_rule_holds(target) || contains_encoded_backslash(target)) {
        return fail("Invalid API path");
    }
    // Only the path and the query reach the target, so a fragment in the given path is dropped.
    if (resolved.has_query()) target += "?" + std::string(resolved.encoded_query());
    return target;
}

// Finds the token by the id between the prefix and the next slash: "/v1/remote/sessions/abc/end"
// looks up "abc". Without a further slash the rest of the path is the id. No result means that no
// token is held for it, and call_api then uses the sign-in.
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
    // One copy of the address serves both the target check and the URL, so a change of server
    // during the call cannot mix the two.
    const std::string server = *rt.server_url.lock();
    auto target = api_target(server, path);
    if (!target) return fail(target.error());
    const bool session_request = std::holds_alternative<SessionAuth>(auth);
    SecretBytes token;
    if (auto* s = std::get_if<SessionAuth>(&auth)) token = std::move(s->token);
    else if (std::holds_alternative<SignInAuth>(auth)) token = *rt.sign_in_token.lock();
    // The lookup is case-sensitive, so "get" is refused. It also keeps arbitrary text out of the
    // request line, where the method is written as given.
    if (http::string_to_verb(method) == http::verb::unknown) return fail("Invalid HTTP method");

    ApiRequest request;
    request.headers.reserve(4);  // no growth, which would leave the authorisation behind
    request.method = std::string(method);
    request.target = *target;
    request.url = *transport::server_origin(server) + *target;
    request.headers.emplace_back("X-Tarnis", "1");
    if (!token.empty()) {
        static constexpr std::string_view kBearer = "Bearer ";
        std::string value;
        // Reserved in full before the token goes in: a string that grew while appending would
        // release a buffer with part of the token still in it.
        value.reserve(kBearer.size() + token.size());
        value.append(kBearer).append(token.view());
        request.headers.emplace_back("Authorization", std::move(value));
    }
    // A summary gets 150 seconds in place of the default 15.
    if (method == "POST" && path.ends_with("/summary")) request.timeout = std::chrono::seconds(150);
    if (body) {
        request.body = json::to_text(*body);
        request.headers.emplace_back("Content-Type", "application/json");
    }
    // The cache is keyed by the path alone, and replies to session requests are neither looked up
    // nor stored there.
    const bool cacheable = method == "GET" && !session_request;
    std::optional<EtagEntry> cached;
    if (cacheable) {
        auto cache = rt.etag_cache.lock();
        // The entry is copied out, so a 304 can still be answered if another call replaces or
        // erases it while this request is on its way.
        if (auto it = cache->find(path); it != cache->end()) cached = it->second;
    }
    if (cached) request.headers.emplace_back("If-None-Match", cached->etag);

    auto reply = transport(request);
    // The request's copies of the token go with it.
    for (auto& [name, value] : request.headers) wipe_text(value);
    if (!reply) return fail(reply.error());
    // A sign-in poll's reply carries the new token: its texts are wiped before they are released.
    std::string text;
    // Declared after the reply and the text, so it is destroyed before them and wipes both on
    // every return below, the failing ones included.
    struct WipeReply {
        std::string& body;
        std::string& text;
        ~WipeReply() {
            wipe_text(body);
            wipe_text(text);
        }
    } wipe_reply{reply->body, text};
    // A 304 counts only when an If-None-Match went out with this request. Without a cached entry
    // it falls through to the API_ERROR text at the end.
    if (reply->status == 304 && cached) {
        auto v = json::read<json::Value>(cached->body);
        if (!v) return fail(v.error());
        return std::move(*v);
    }
    if (reply->body.size() > kMaxApiBody) return fail("The server's reply is too large");
    text = utf8::sanitized(reply->body);
    // The tag is sent back later as a header value, so one with control or non-ASCII characters is
    // treated as missing.
    const std::optional<std::string> etag =
        reply->etag && is_header_text(*reply->etag) ? reply->etag : std::optional<std::string>();
    // A success without a usable tag drops the old entry, which no longer matches the server. A
    // known path is updated even when the cache is full; a new path is added only below the limit,
    // as nothing is evicted to make room.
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
        // Only the session's access has ended here, so the technician's sign-in is left alone.
        if (session_request) return fail(std::string(kSessionAccessEnded));
        // A 401 to a request that carried no token says nothing about a sign-in and is reported
        // below as an ordinary API_ERROR.
        if (!token.empty()) {
            bool same;
            {
                auto current = rt.sign_in_token.lock();
                // Someone may have signed in again while the request was on its way. The sign-in
                // is cleared only if it is still the one the server refused; the lock is released
                // before clear_sign_in runs.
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
        // A success without a body, such as a 204, becomes JSON null, since empty text is not
        // valid JSON.
        if (text.empty()) return json::Value(nullptr);
        auto v = json::read<json::Value>(text);
        if (!v) return fail(v.error());
        return std::move(*v);
    }
    std::optional<std::string> message;
    // The server's own "message" is preferred: a 404 with {"message":"Gone"} gives
    // "API_ERROR:404:Gone". A body that is not JSON, or has no such string, gets the text built
    // from the status.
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

// Both the request and the TLS context are held by reference, so the caller must keep them alive
// until the coroutine ends.
boost::asio::awaitable<Result<ApiReply>> https_exchange(const ApiRequest& request, const transport::TlsContext& tls,
                                                        transport::Resolver resolver) {
    // Cutting the target off the end of the URL leaves the origin, which holds only while the URL
    // is exactly origin plus target, as send_api_request and host_post build it.
    auto url = transport::parse_server_origin(request.url.substr(0, request.url.size() - request.target.size()));
    if (!url) co_return fail(url.error());
    transport::Environment env;
    env.resolver = std::move(resolver);
    auto stream = co_await transport::open_tls(*url, tls, std::move(env));
    if (!stream) co_return fail(stream.error());
    const SecretBytes wire = request_bytes(request, transport::host_header(*url));
    auto [write_error, written] =
        co_await boost::asio::async_write(*stream, boost::asio::buffer(wire.data(), wire.size()), transport::use_tuple);
    if (write_error) co_return fail(write_error.message());
    // What is read may be a new token: buffer and body are wiped when they are released.
    boost::beast::basic_flat_buffer<WipingAllocator<char>> buffer;
    http::response_parser<http::basic_string_body<char, std::char_traits<char>, WipingAllocator<char>>> parser;
    // A longer body makes the read itself fail, so it is never collected in full.
    parser.body_limit(kMaxApiBody);
    // A reply to HEAD announces a body it does not send.
    if (request.method == "HEAD") parser.skip(true);
    auto [read_error, read] = co_await http::async_read(*stream, buffer, parser, transport::use_tuple);
    if (read_error) co_return fail(read_error.message());
    const auto& res = parser.get();
    ApiReply reply;
    reply.status = res.result_int();
    if (auto it = res.find(http::field::etag); it != res.end()) reply.etag = std::string(it->value());
    if (auto it = res.find(http::field::retry_after); it != res.end()) reply.retry_after = std::string(it->value());
    if (auto it = res.find(http::field::content_type); it != res.end()) reply.content_type = std::string(it->value());
    reply.body.assign(res.body().data(), res.body().size());
    co_return reply;
}

// Each call has its own io_context and blocks until the exchange ends, so it belongs on a thread
// that may wait.
ApiTransport https_transport(transport::Resolver resolver) {
    return [resolver = std::move(resolver)](const ApiRequest& request) -> Result<ApiReply> {
        auto tls = transport::tls_client_config();
        if (!tls) return fail(tls.error());
        boost::asio::io_context io;
        std::optional<Result<ApiReply>> out;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                // The limit spans the whole exchange: connecting, the TLS handshake, writing and
                // reading.
                auto r = co_await transport::with_timeout(https_exchange(request, *tls, resolver), request.timeout);
                if (!r) out = fail("The server did not answer in time");
                else out = std::move(*r);
            },
            boost::asio::detached);
        // Returns once the coroutine has finished, which is why it may refer to the locals above.
        // An exception in it is discarded by the detached handler and leaves the result empty.
        io.run();
        if (!out) return fail("The request ended without a reply");
        return std::move(*out);
    };
}

}  // namespace velmora::desktop::runtime
