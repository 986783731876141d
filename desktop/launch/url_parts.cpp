#include "desktop/launch/url_parts.hpp"

#include <array>

#include "engine/core/utf8.hpp"
#include "engine/transport/origin.hpp"

namespace velmora::desktop::launch {
namespace {

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool special_scheme(std::string_view scheme) {
    static constexpr std::array<std::string_view, 6> kSpecial = {"ftp", "file", "http", "https", "ws", "wss"};
    for (std::string_view s : kSpecial) {
        if (scheme == s) return true;
    }
    return false;
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// The opaque host's forbidden code points (a non-special URL with one of them fails).
bool forbidden_host_byte(char c) {
    static constexpr std::string_view kForbidden{"\0\t\n\r #/:<>?@[\\]^|", 17};
    return kForbidden.find(c) != std::string_view::npos;
}

// The path after the authority, dot segments resolved, as the URL Standard serialises it.
std::string resolve_path(std::string_view text, bool special) {
    auto separator = [special](char c) { return c == '/' || (special && c == '\\'); };
    if (text.empty()) return special ? "/" : "";
    std::vector<std::string_view> segments;
    std::size_t at = 1;  // past the slash that began the path
    while (true) {
        std::size_t end = at;
        while (end < text.size() && !separator(text[end])) ++end;
        const std::string_view segment = text.substr(at, end - at);
        const bool last = end >= text.size();
        if (double_dot(segment)) {
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(segment);
        }
        if (last) break;
        at = end + 1;
    }
    std::string out;
    for (std::string_view s : segments) {
        out += '/';
        out += s;
    }
    return out;
}

}  // namespace

std::optional<UrlParts> parse_url(std::string_view text) {
    const std::string input = transport::clean_input(text);
    std::string_view rest = input;
    if (rest.empty() || !ascii_alpha(rest.front())) return std::nullopt;
    std::size_t colon = 0;
    while (colon < rest.size() && (ascii_alpha(rest[colon]) || ascii_digit(rest[colon]) || rest[colon] == '+' ||
                                   rest[colon] == '-' || rest[colon] == '.')) {
        ++colon;
    }
    if (colon >= rest.size() || rest[colon] != ':') return std::nullopt;
    UrlParts url;
    for (char c : rest.substr(0, colon)) url.scheme += ascii_lower(c);
    rest.remove_prefix(colon + 1);
    const bool special = special_scheme(url.scheme);
    if (url.scheme == "file") return std::nullopt;  // no caller asks for file URLs

    // Query and fragment end every kind of URL the same way.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        url.fragment = true;
        rest = rest.substr(0, hash);
    }
    if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
        url.query = std::string(rest.substr(q + 1));
        rest = rest.substr(0, q);
    }

    auto slash = [special](char c) { return c == '/' || (special && c == '\\'); };
    if (special) {
        while (!rest.empty() && slash(rest.front())) rest.remove_prefix(1);
    } else if (rest.size() >= 2 && rest[0] == '/' && rest[1] == '/') {
        rest.remove_prefix(2);
    } else {
        url.path = std::string(rest);  // no authority: an opaque or plain path, never checked further
        return url;
    }

    std::size_t authority_end = 0;
    while (authority_end < rest.size() && !slash(rest[authority_end])) ++authority_end;
    std::string_view authority = rest.substr(0, authority_end);
    const std::string_view path = rest.substr(authority_end);

    if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t split = userinfo.find(':');
        url.username = std::string(userinfo.substr(0, split));
        if (split != std::string_view::npos) url.password = std::string(userinfo.substr(split + 1));
        authority.remove_prefix(at + 1);
        if (authority.empty()) return std::nullopt;  // credentials without a host
    }
    std::size_t host_end = 0;
    bool bracket = false;
    while (host_end < authority.size() && (bracket || authority[host_end] != ':')) {
        if (authority[host_end] == '[') bracket = true;
        if (authority[host_end] == ']') bracket = false;
        ++host_end;
    }
    const std::string_view host = authority.substr(0, host_end);
    if (host_end < authority.size()) {
        if (host.empty()) return std::nullopt;
        const std::string_view digits = authority.substr(host_end + 1);
        std::uint32_t port = 0;
        for (char c : digits) {
            if (!ascii_digit(c)) return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
            if (port > 65535) return std::nullopt;
        }
        if (!digits.empty() && default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
    if (special) {
        if (host.empty()) return std::nullopt;
        url.host = std::string();
        for (char c : host) url.host->push_back(ascii_lower(c));
    } else {
        if (host.starts_with('[')) {
            if (!host.ends_with(']')) return std::nullopt;
        } else {
            for (char c : host) {
                if (forbidden_host_byte(c)) return std::nullopt;
            }
        }
        url.host = std::string(host);
    }
    url.path = resolve_path(path, special);
    return url;
}

std::vector<std::pair<std::string, std::string>> form_pairs(std::string_view query) {
    std::vector<std::pair<std::string, std::string>> out;
    while (true) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            std::string name(piece.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
            for (char& c : name) c = c == '+' ? ' ' : c;
            for (char& c : value) c = c == '+' ? ' ' : c;
            out.emplace_back(utf8::sanitized(transport::percent_decode(name)), utf8::sanitized(transport::percent_decode(value)));
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

}  // namespace velmora::desktop::launch
