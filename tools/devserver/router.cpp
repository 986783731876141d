#include "tools/devserver/router.hpp"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

#include "engine/core/hex.hpp"
#include "engine/json/json.hpp"

namespace velmora::devserver {
namespace {

std::vector<std::string> split_pattern(std::string_view pattern) {
    std::vector<std::string> out;
    while (!pattern.empty()) {
        if (pattern.front() == '/') pattern.remove_prefix(1);
        const auto slash = pattern.find('/');
        out.emplace_back(pattern.substr(0, slash));
        if (slash == std::string_view::npos) break;
        pattern.remove_prefix(slash);
    }
    return out;
}

// Path segments of a request target, percent-decoded; nothing for a malformed escape.
std::optional<std::vector<std::string>> split_target(std::string_view target) {
    target = target.substr(0, target.find('?'));
    if (!target.starts_with('/')) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& raw : split_pattern(target)) {
        std::string decoded;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] != '%') {
                decoded += raw[i];
                continue;
            }
            if (i + 2 >= raw.size()) return std::nullopt;
            const int high = hex::digit_value(raw[i + 1]), low = hex::digit_value(raw[i + 2]);
            if (high < 0 || low < 0) return std::nullopt;
            decoded += static_cast<char>(high * 16 + low);
            i += 2;
        }
        out.push_back(std::move(decoded));
    }
    return out;
}

bool match(const std::vector<std::string>& pattern, const std::vector<std::string>& path, RouteParams& params) {
    if (pattern.size() != path.size()) return false;
    RouteParams found;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const std::string& p = pattern[i];
        if (p.size() >= 2 && p.front() == '{' && p.back() == '}') {
            if (path[i].empty()) return false;
            found.values.emplace(p.substr(1, p.size() - 2), path[i]);
        } else if (p != path[i]) {
            return false;
        }
    }
    params = std::move(found);
    return true;
}

}  // namespace

void Router::add(http::verb method, std::string_view pattern, Handler handler) {
    routes_.push_back(Route{method, split_pattern(pattern), std::move(handler), {}});
}

void Router::add_upgrade(std::string_view pattern, UpgradeHandler handler) {
    routes_.push_back(Route{http::verb::get, split_pattern(pattern), {}, std::move(handler)});
}

Router::Match Router::find(http::verb method, std::string_view target, bool upgrade) const {
    Match result;
    const auto path = split_target(target);
    if (!path) {
        result.status = http::status::bad_request;
        return result;
    }
    for (const Route& route : routes_) {
        RouteParams params;
        if (!match(route.segments, *path, params)) continue;
        if (route.method != method || static_cast<bool>(route.upgrade) != upgrade) {
            // A plain GET of a WebSocket path is told what it lacks; that answer outranks 405.
            if (route.upgrade && method == route.method && !upgrade)
                result.status = http::status::upgrade_required;
            else if (result.status != http::status::upgrade_required)
                result.status = http::status::method_not_allowed;
            continue;
        }
        result.handler = route.handler ? &route.handler : nullptr;
        result.upgrade = route.upgrade ? &route.upgrade : nullptr;
        result.params = std::move(params);
        return result;
    }
    return result;
}

namespace {
Response respond(const Request& request, http::status status, std::string_view content_type, std::string body) {
    Response response(status, request.version());
    response.set(http::field::content_type, content_type);
    response.body() = std::move(body);
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    return response;
}
}  // namespace

Response json_response(const Request& request, http::status status, std::string body) {
    return respond(request, status, "application/json", std::move(body));
}

std::string error_body(std::string_view message) {
    return json::to_text(json::Value(json::Object{{"message", message}}));
}

Response json_error(const Request& request, http::status status, std::string_view message) {
    return json_response(request, status, error_body(message));
}

bool is_json_content(const Request& request) {
    std::string_view type = request[http::field::content_type];
    type = type.substr(0, type.find(';'));
    while (!type.empty() && type.back() == ' ') type.remove_suffix(1);
    return boost::beast::iequals(type, "application/json");
}

std::expected<json::Value, Response> json_object_body(const Request& request) {
    if (!is_json_content(request))
        return std::unexpected(json_error(request, http::status::unsupported_media_type, "Expected a JSON body"));
    auto value = json::from_text<json::Value>(request.body());
    if (!value) return std::unexpected(json_error(request, http::status::bad_request, value.error().text()));
    if (!value->is_object())
        return std::unexpected(json_error(request, http::status::bad_request, "Expected a JSON object"));
    return std::move(*value);
}

Response html_response(const Request& request, http::status status, std::string body) {
    Response response = respond(request, status, "text/html; charset=utf-8", std::move(body));
    response.set(http::field::cache_control, "no-store");
    response.set("Referrer-Policy", "no-referrer");
    return response;
}

std::string logged_path(std::string_view target) {
    constexpr std::size_t kMaxLogged = 200;
    target = target.substr(0, target.find('?'));
    std::string out;
    for (const char c : target.substr(0, kMaxLogged)) out += c > 0x20 && c < 0x7f ? c : '?';
    if (target.size() > kMaxLogged) out += "...";
    return out;
}

}  // namespace velmora::devserver
