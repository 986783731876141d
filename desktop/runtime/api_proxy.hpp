#pragma once
// The one way to the organisation's server for the technician's calls: which
// paths may be called, the URL built from the current server, the product
// header and the right authorisation, a small cache of GET replies by ETag,
// and every reply turned into one JSON value or one error text (the front-end
// reads the "AUTH_REQUIRED:" and "API_ERROR:" prefixes).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "desktop/runtime/runtime.hpp"
#include "engine/core/error.hpp"
#include "engine/transport/environment.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/value.hpp"
#include "engine/transport/tls.hpp"

namespace velmora::desktop::runtime {

inline constexpr std::size_t kMaxApiBody = 16u << 20;  // a reply body, and a cached one
inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED: This Viewer was signed out or its approval expired. Sign in again.";
inline constexpr std::string_view kSessionAccessEnded =
    "This session's access has ended. Open it again from where it was started.";

struct SignInAuth {};
struct SessionAuth {
    SecretBytes token;
};
struct NoAuth {};
using ApiAuth = std::variant<SignInAuth, SessionAuth, NoAuth>;

// One request as it goes out.
struct ApiRequest {
    std::string method;
    std::string url;     // absolute, on the server's origin
    std::string target;  // path and query
    std::vector<std::pair<std::string, std::string>> headers;  // besides Host; the authorisation among them
    std::optional<std::string> body;                           // JSON text
    std::chrono::seconds timeout{15};
};
struct ApiReply {
    ApiReply(unsigned s = 0, std::optional<std::string> e = std::nullopt, std::string b = {},
             std::optional<std::string> r = std::nullopt)
        : status(s), etag(std::move(e)), body(std::move(b)), retry_after(std::move(r)) {}
    unsigned status = 0;
    std::optional<std::string> etag;
    std::string body;
    std::optional<std::string> retry_after;
    std::optional<std::string> content_type;  // as sent, when the reply had one
};
// Sends one request and reads its reply, body at most kMaxApiBody bytes; fails with the client's
// error text when no reply comes.
using ApiTransport = std::function<Result<ApiReply>(const ApiRequest&)>;

// The checked request target for `path` on `server`: "Unsupported API path", "Invalid API path",
// or the origin check's text.
Result<std::string> api_target(std::string_view server, std::string_view path);

std::optional<SecretBytes> session_access_token(Runtime& rt, std::string_view path);

Result<json::Value> send_api_request(ApiAuth auth, Runtime& rt, const ApiTransport& transport, std::string_view method,
                                     std::string_view path, const std::optional<json::Value>& body);
// The session's token for a session path, the sign-in otherwise.
Result<json::Value> call_api(Runtime& rt, const ApiTransport& transport, std::string_view method, std::string_view path,
                             const std::optional<json::Value>& body);

// One request over a fresh TLS connection, no redirects, without a time limit of its own; a
// cancelled caller drops the connection. `resolver` finds the server's name (empty: the system's).
boost::asio::awaitable<Result<ApiReply>> https_exchange(const ApiRequest& request, const transport::TlsContext& tls,
                                                        transport::Resolver resolver = {});

// The HTTPS transport of the program: a fresh TLS connection per request, no redirects.
ApiTransport https_transport(transport::Resolver resolver = {});

}  // namespace velmora::desktop::runtime
