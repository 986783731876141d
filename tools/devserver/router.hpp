#pragma once
// A small router for the development server's HTTPS API: routes are patterns
// of path segments, where "{name}" takes one (percent-decoded) segment, e.g.
// "/v1/remote/hosts/{host}/wait". Plain routes answer a request; upgrade
// routes take over the connection (WebSocket openings).

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include <expected>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/json.hpp"
#include "engine/transport/tls.hpp"

namespace velmora::devserver {

namespace asio = boost::asio;
namespace http = boost::beast::http;

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Stream = transport::TlsStream;

struct RouteParams {
    std::map<std::string, std::string, std::less<>> values;
    std::string_view operator[](std::string_view name) const {
        auto it = values.find(name);
        return it == values.end() ? std::string_view{} : std::string_view(it->second);
    }
};

using Handler = std::function<asio::awaitable<Response>(const Request&, const RouteParams&)>;
using UpgradeHandler = std::function<asio::awaitable<void>(Stream, Request, RouteParams)>;

class Router {
public:
    void add(http::verb method, std::string_view pattern, Handler handler);
    void add_upgrade(std::string_view pattern, UpgradeHandler handler);

    struct Match {
        const Handler* handler = nullptr;
        const UpgradeHandler* upgrade = nullptr;
        RouteParams params;
        http::status status = http::status::not_found;  // when nothing matched
    };
    // A request's route: 404 when no pattern matches the path, 405 when only other methods do,
    // 426 for a plain GET of a WebSocket route.
    Match find(http::verb method, std::string_view target, bool upgrade) const;

private:
    struct Route {
        http::verb method;
        std::vector<std::string> segments;
        Handler handler;
        UpgradeHandler upgrade;
    };
    std::vector<Route> routes_;
};

Response json_response(const Request& request, http::status status, std::string body);
// Every refusal of the server: {"message": text}.
Response json_error(const Request& request, http::status status, std::string_view message);
std::string error_body(std::string_view message);
// Whether the request says its body is JSON.
bool is_json_content(const Request& request);
// The body as one JSON object: 415 without a JSON content type, 400 for anything but an object.
std::expected<json::Value, Response> json_object_body(const Request& request);
// The body as a record of T, written as a JSON object (never the array form records also read).
template <class T>
std::expected<T, Response> json_body(const Request& request) {
    auto value = json_object_body(request);
    if (!value) return std::unexpected(std::move(value.error()));
    auto record = json::from_text<T>(request.body());
    if (!record) return std::unexpected(json_error(request, http::status::bad_request, record.error().text()));
    return std::move(*record);
}
// A page for a person's browser, never cached.
Response html_response(const Request& request, http::status status, std::string body);

// A request's path as the request log shows it: without the query (which may carry
// values the log must not keep), non-printable bytes as '?', at most 200 bytes.
std::string logged_path(std::string_view target);

}  // namespace velmora::devserver
