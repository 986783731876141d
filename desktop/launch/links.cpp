/*
 * Turns link text from outside into typed values, or refuses it with a fixed text for its kind.
 * The three parsers share one strict template that checks the URL's shape and returns its
 * parameters by position; each parser then checks the values themselves. The classifier runs the
 * parsers in turn and wraps the first success. Nothing here keeps state, so the functions can be
 * called in any order.
 */
#include "desktop/launch/links.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "desktop/launch/url_parts.hpp"
#include "engine/core/utf8.hpp"
#include "engine/json/value.hpp"
#include "engine/transport/origin.hpp"

namespace velmora::desktop::launch {
namespace {

// The steps every link shares: the size, the white space, the URL with the scheme and the
// host part asked for and nothing else in its authority, path "" or "/", no fragment, and a
// query of exactly the parameters named, each once. Gives the values in the order of `names`.
template <std::size_t N>
std::optional<std::array<std::string, N>> link_parameters(std::string_view text, std::initializer_list<std::string_view> schemes,
                                                          std::string_view host, const std::array<std::string_view, N>& names) {
    // The size is that of the raw text, so white space around the link counts towards the limit
    // although it is trimmed afterwards.
    if (text.size() > kMaxLinkBytes) return std::nullopt;
    std::size_t scalars = 0;
    if (!utf8::count(text, scalars)) return std::nullopt;
    auto url = parse_url(utf8::trim_white_space(text));
    if (!url) return std::nullopt;
    if (std::find(schemes.begin(), schemes.end(), url->scheme) == schemes.end()) return std::nullopt;
    if (url->host != host) return std::nullopt;
    if (!url->username.empty() || !url->password.empty() || url->port) return std::nullopt;
    if (url->path != "" && url->path != "/") return std::nullopt;
    if (url->fragment) return std::nullopt;
    // Optional slots tell a parameter that came with an empty value from one that did not come at
    // all; the first is passed on to the caller's checks, the second refuses the link.
    std::array<std::optional<std::string>, N> found;
    for (auto& [name, value] : form_pairs(url->query.value_or(""))) {
        const auto it = std::find(names.begin(), names.end(), name);
        // One unknown name refuses the whole link, and so does a repeated one below, so no value
        // is ever chosen from two candidates.
        if (it == names.end()) return std::nullopt;
        auto& slot = found[static_cast<std::size_t>(it - names.begin())];
        if (slot) return std::nullopt;
        slot = std::move(value);
    }
    std::array<std::string, N> out;
    for (std::size_t i = 0; i < N; ++i) {
        if (!found[i]) return std::nullopt;
        out[i] = std::move(*found[i]);
    }
    return out;
}

// The server parameter: a bare https origin, kept as given less its trailing "/".
std::optional<std::string> server_parameter(std::string value) {
    // The origin is checked before the slashes are cut, so the check sees the value exactly as
    // received.
    if (!transport::parse_server_origin(value)) return std::nullopt;
    while (value.ends_with('/')) value.pop_back();
    return value;
}

bool valid_tenant(std::string_view tenant) {
    // The limit counts bytes, not characters: 64 characters of two bytes each fill it, and one
    // more is refused.
    if (tenant.empty() || tenant.size() > 128) return false;
    for (std::size_t at = 0; at < tenant.size();) {
        // The call moves `at` past the character it read, which is why the loop has no step of its
        // own.
        const char32_t c = utf8::next(tenant, at);
        if (c == utf8::kIllFormed || utf8::is_control(c)) return false;
    }
    return true;
}

}  // namespace

bool hex_digits(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

Result<SignInLink> parse_sign_in_link(std::string_view text) {
    // The order of the names fixes the indices below: 0 is the login, 1 the server, 2 the code.
    // Changing it means changing each index with it.
    static constexpr std::array<std::string_view, 3> kNames = {"login", "server", "code"};
    auto p = link_parameters(text, {"velmora"}, "signin", kNames);
    if (!p || !hex_digits((*p)[0], 64) || !hex_digits((*p)[2], 64)) return fail(std::string(kInvalidSignInLink));
    auto server = server_parameter(std::move((*p)[1]));
    if (!server) return fail(std::string(kInvalidSignInLink));
    // The fields follow the struct's order, server first, and not the order of the names above.
    return SignInLink{std::move(*server), std::move((*p)[0]), std::move((*p)[2])};
}

Result<std::string> parse_connect_link(std::string_view text) {
    static constexpr std::array<std::string_view, 1> kNames = {"host"};
    auto p = link_parameters(text, {"velmora"}, "connect", kNames);
    if (!p || !hex_digits((*p)[0], 32)) return fail(std::string(kInvalidConnectLink));
    return std::move((*p)[0]);
}

Result<LaunchLink> parse_launch_link(std::string_view text) {
    static constexpr std::array<std::string_view, 3> kNames = {"ref", "server", "tenant"};
    // Only launch links accept a second scheme; the other two parsers take "velmora" alone.
    auto p = link_parameters(text, {"velmora", "tarnis"}, "launch", kNames);
    if (!p || !hex_digits((*p)[0], 64) || !valid_tenant((*p)[2])) return fail(std::string(kInvalidLaunchLink));
    auto server = server_parameter(std::move((*p)[1]));
    if (!server) return fail(std::string(kInvalidLaunchLink));
    return LaunchLink{std::move(*server), std::move((*p)[2]), std::move((*p)[0])};
}

// Each parser asks for a different host part, so at most one can accept a given text.
ClassifiedLink classify_link(std::string_view text) {
    if (auto s = parse_sign_in_link(text)) return std::move(*s);
    if (auto c = parse_connect_link(text)) return ConnectLink{std::move(*c)};
    if (auto l = parse_launch_link(text)) return QueuedLaunch(std::move(*l));
    // The string alternative of QueuedLaunch marks a failure. It carries the fixed refusal text,
    // and the received link is not kept.
    return QueuedLaunch(std::string(kInvalidLaunchLink));
}

// The members are joined by hand to fix their order, while each value goes through the JSON writer
// so that quotes and other special characters are escaped.
std::string sign_in_link_json(const SignInLink& link) {
    return "{\"server\":" + json::to_text(json::Value(link.server)) + ",\"login\":" +
           json::to_text(json::Value(link.login)) + ",\"code\":" + json::to_text(json::Value(link.code)) + "}";
}

}  // namespace velmora::desktop::launch
