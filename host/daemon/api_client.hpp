#pragma once
// The Host service's client of the server's Host API: every request carries
// the Host's two identity headers (and "accept: */*", nothing else of ours),
// goes over the engine's TLS client on a fresh connection, follows no
// redirect and has one time limit for connection, sending and the whole
// answer. Answers are read whole under 1 MiB. Nothing here retries or keeps
// state: a refused answer comes back as `HostApiStatus` with the delay the
// server asked for, and retrying is the caller's choice.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/audit/event_log.hpp"
#include "engine/core/error.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/value.hpp"
#include "engine/retry/retry.hpp"
#include "engine/transport/environment.hpp"
#include "engine/transport/tls.hpp"
#include "host/identity/config.hpp"

namespace velmora::daemon {

namespace http = boost::beast::http;

inline constexpr std::size_t kMaxApiResponse = 1048576;  // a body of exactly this many bytes is read
inline constexpr std::string_view kResponseTooLarge = "Host API response too large";
inline constexpr std::chrono::seconds kApiRequestLimit{10};
// How much of a session event's detail is logged and posted, in Unicode scalar values.
inline constexpr std::size_t kEventDetailScalars = 900;

// A refused answer: its status and the delay the server asked for (429 and 503 only).
struct HostApiStatus {
    std::uint16_t status = 0;
    std::optional<retry::Duration> retry_after;
    // "Host API returned HTTP 503"; other code looks for "HTTP 4" in it.
    std::string text() const;
    // "HostApiStatus { status: 503, retry_after: Some(1.25s) }"
    std::string debug() const;
    friend bool operator==(const HostApiStatus&, const HostApiStatus&) = default;
};

// The error of a Host API call: an error value, which for a refused answer is
// the status's display text with the status record beside it.
class ApiError {
public:
    ApiError(Error error) : error_(std::move(error)) {}
    ApiError(HostApiStatus status) : error_(status.text()), status_(status) {}
    const Error& error() const noexcept { return error_; }
    const std::optional<HostApiStatus>& status() const noexcept { return status_; }
    std::string text() const { return error_.chain(); }

private:
    Error error_;
    std::optional<HostApiStatus> status_;
};
template <class T>
using ApiResult = std::expected<T, ApiError>;

// A request as built; a fault of its URL or a header value is kept and reported when it is sent,
// before any connection.
struct ApiRequest {
    http::verb method = http::verb::get;
    std::string url;
    std::vector<std::pair<std::string, SecretBytes>> headers;  // besides host and accept
    std::optional<std::string> body;                           // JSON text
    std::optional<Error> fault;                                // found while building
};

// An answer whose head has been read: status, the first Retry-After value and the body still to
// read. Each read gives the next chunk, nothing at the end, or the stream's error.
using BodyChunks = std::function<boost::asio::awaitable<Result<std::optional<std::string>>>()>;
struct ApiAnswer {
    std::uint16_t status = 0;
    std::optional<std::string> retry_after;
    BodyChunks body;
};

// The client's settings, shared by every request it sends; cheap to copy.
struct HttpClient {
    transport::TlsContext tls;
    std::chrono::steady_clock::duration limit = kApiRequestLimit;  // per request, answer included
    transport::Environment env;                                    // the resolver tests give
    // A stand-in server that answers each request, once checked as it would be sent, in place of
    // a connection (the fuzz targets have no network); none: the server at the request's origin.
    std::function<boost::asio::awaitable<Result<ApiAnswer>>(const ApiRequest&)> exchange;
};
// The daemon's one client (the long poll builds its own with a longer limit).
Result<HttpClient> build_api_client(std::chrono::steady_clock::duration limit = kApiRequestLimit,
                                    transport::Environment env = {});


// The Retry-After value an answer's status and header give a delay for, counting the value only
// when every byte is visible ASCII or a tab.
std::optional<retry::Duration> answer_retry_delay(std::uint16_t status, const std::optional<std::string>& retry_after);
// Appends a chunk unless the body would then pass kMaxApiResponse ("Host API response too large").
Status append_chunk(std::string& body, std::string_view chunk);

// Reads a whole answer: the JSON value of a 2xx, "Host API response too large" over the limit
// (for any status), `HostApiStatus` for any status outside 2xx, else the JSON reader's error.
boost::asio::awaitable<ApiResult<json::Value>> read_api_response(ApiAnswer answer);
// The body of an answer under the same limit, whatever its status.
boost::asio::awaitable<Result<std::string>> read_api_body(ApiAnswer& answer);

// Sends the request on a fresh connection and reads the answer's head, within the client's
// limit (which also bounds reading the body).
boost::asio::awaitable<Result<ApiAnswer>> send_request(const HttpClient& client, ApiRequest request);

// GET or POST server + "/v1/remote/hosts/" + hostId + path with the identity headers, the given
// secret standing for the Host.
ApiRequest host_api_request(const identity::Config& config, std::string_view secret, http::verb method,
                            std::string_view path);

// Detached credentials that a task takes with it instead of the identity record.
struct HostApi {
    std::string server;
    std::string tenant_id;
    SecretBytes secret;
    HttpClient client;

    static HostApi of(const identity::Config& config, HttpClient client);

    // POST server + path with the identity of `config`, the body as JSON; the answer through
    // read_api_response.
    static boost::asio::awaitable<ApiResult<json::Value>> post(const identity::Config& config, const HttpClient& client,
                                                               std::string path, json::Value body);
    // Adds the identity headers and sends; the status and the body as JSON (null when it is not
    // JSON), without looking at the status.
    boost::asio::awaitable<Result<std::pair<std::uint16_t, json::Value>>> send_json(ApiRequest request) const;
    boost::asio::awaitable<Result<std::pair<std::uint16_t, json::Value>>> post_json(std::string path,
                                                                                    json::Value body) const;
    boost::asio::awaitable<Result<std::pair<std::uint16_t, json::Value>>> get_json(std::string path) const;
};

// What the server holds as this Host's key.
struct KeyRejected {
    friend bool operator==(const KeyRejected&, const KeyRejected&) = default;
};
struct KeyUnknown {
    friend bool operator==(const KeyUnknown&, const KeyUnknown&) = default;
};
struct KeyUnavailable {
    friend bool operator==(const KeyUnavailable&, const KeyUnavailable&) = default;
};
struct RegisteredPublicKey {
    std::string text;
    friend bool operator==(const RegisteredPublicKey&, const RegisteredPublicKey&) = default;
};
using RegisteredKey = std::variant<KeyRejected, KeyUnknown, KeyUnavailable, RegisteredPublicKey>;
// The key query's answer read: 401 and 403 Rejected, 404 Unknown, else the body's "publicKey"
// text or Unavailable.
RegisteredKey registered_key_of(std::uint16_t status, const ApiResult<json::Value>& read);
// GET "/key" with `secret`; never fails.
boost::asio::awaitable<RegisteredKey> query_registered_key(std::string_view secret, const HttpClient& client,
                                                           const identity::Config& config);

// The first `scalars` Unicode scalar values of a UTF-8 text (never splitting one).
std::string_view first_scalars(std::string_view text, std::size_t scalars);
// Writes "host={} session={} event={} {}" to the event log, then posts {"kind","detail"} to the
// session's events; the detail cut to its first 900 scalars in both. A failed log write ends the
// call before anything is sent.
boost::asio::awaitable<ApiResult<void>> post_session_event(audit::EventLog& log, const identity::Config& config,
                                                           const HttpClient& client, std::string_view session_id,
                                                           std::string_view kind, std::string_view detail);

}  // namespace velmora::daemon
