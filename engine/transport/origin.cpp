/*
 * Parses server, relay and reflector texts and reduces them to normalised origins that can be
 * compared as strings. parse_url trims the text and splits off the scheme, then parse_special
 * handles the web-like schemes and parse_other the rest; parse_server_origin accepts only a bare
 * https origin from the result. The relay, reflector, loopback and same-server checks all build on
 * parse_server_origin, so they see lower-case hosts, canonical IP addresses and no default ports.
 * No state is shared, and the results own their strings.
 */
#include "engine/transport/origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/ipv6_address.hpp>

#include <algorithm>
#include <charconv>
#include <vector>

#include "engine/core/hex.hpp"

namespace velmora::transport {
namespace {

// The URL parser's own failure texts.
constexpr std::string_view kRelativeUrl = "relative URL without a base";
constexpr std::string_view kEmptyHost = "empty host";
constexpr std::string_view kInvalidPort = "invalid port number";
constexpr std::string_view kInvalidIpv4 = "invalid IPv4 address";
constexpr std::string_view kInvalidIpv6 = "invalid IPv6 address";
constexpr std::string_view kInvalidDomainCharacter = "invalid domain character";
constexpr std::string_view kInvalidInternationalName = "invalid international domain name";

// What the origin checks need to know of a parsed URL.
struct Parsed {
    // The port is filled only when it differs from the scheme's default, and only by
    // parse_special.
    ServerUrl url;
    bool credentials = false;  // a non-empty user name or password
    bool query = false;        // "?" present, even with nothing after it
    bool fragment = false;     // "#" present, even with nothing after it
    std::string path;
};

// Independent of the locale; bytes outside A to Z pass unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Also decides which parser a URL gets: parse_url treats a scheme with a default port here as
// special.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

// Decimal digits up to 65535, leading zeros allowed; nothing for any other
// character. No digits read as 0: callers that need one check first.
std::optional<std::uint16_t> decimal_port(std::string_view digits) {
    std::uint32_t port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so the value before the next multiplication is at most 65535
        // and the 32-bit arithmetic cannot overflow, however long the text.
        if (port > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(port);
}

// Gives at least one part, so back() on the result is valid: "" gives one empty part and "a."
// gives "a" and "". The parts are views into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(sep);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

// One part of an IPv4 address in the URL Standard's forms: decimal, 0x hex, 0 octal.
// Saturates far above 2^32 so that oversized parts still fail the range check.
std::optional<std::uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        // "0x" with no digits after it reads as 0. A lone "0" is too short for either prefix and
        // is read as decimal.
        s.remove_prefix(2);
        radix = 16;
    } else if (s.size() >= 2 && s[0] == '0') {
        s.remove_prefix(1);
        radix = 8;
    }
    std::uint64_t value = 0;
    for (char c : s) {
        const int d = hex::digit_value(c);
        if (d < 0 || d >= radix) return std::nullopt;
        // With the cap at 2^40, the next product is at most 2^44, so a long run of digits cannot
        // wrap round to a small value.
        value = std::min<std::uint64_t>(value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d),
                                        std::uint64_t{1} << 40);
    }
    return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts, and so does a name whose last part is a hex number, such as "a.0x1".
bool ends_in_number(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Catches all-digit parts that ipv4_number refuses, such as "08", which is not octal. They
    // still count as numbers, so the host fails as IPv4 and is not taken for a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return ipv4_number(last).has_value();
}

// Accepts one to four parts, the last of which fills all the bytes left over. "127.1" gives 127
// and 1: the limit for the last part is 2^24, and 1 + (127 << 24) prints as 127.0.0.1.
Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = split(host, '.');
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(std::string(kInvalidIpv4));
    std::vector<std::uint64_t> numbers;
    for (auto part : parts) {
        auto n = ipv4_number(part);
        if (!n) return fail(std::string(kInvalidIpv4));
        numbers.push_back(*n);
    }
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return fail(std::string(kInvalidIpv4));
    // One part may use all 32 bits (limit 2^32), while the last of four has 8 (limit 256). The
    // 64-bit type is needed for the first case.
    const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(std::string(kInvalidIpv4));
    std::uint64_t address = numbers.back();
    for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
           std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

// The URL Standard's IPv6 serialisation: lower-case hex pieces, the first
// longest run of two or more zero pieces written as "::".
std::string serialize_ipv6(const boost::urls::ipv6_address::bytes_type& bytes) {
    std::array<unsigned, 8> pieces{};
    for (std::size_t i = 0; i < 8; ++i) pieces[i] = (unsigned{bytes[2 * i]} << 8) | bytes[2 * i + 1];
    // Starting at length 1 leaves a single zero piece written as "0"; a start of 8 means that
    // there is no run to shorten.
    std::size_t best_start = 8, best_len = 1;
    for (std::size_t i = 0; i < 8;) {
        if (pieces[i] != 0) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < 8 && pieces[j] == 0) ++j;
        // Strictly longer, so the first of two equal runs wins.
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (std::size_t i = 0; i < 8; ++i) {
        if (i == best_start) {
            // A piece before the run has already written its own colon, so one more completes
            // "::"; at the start both are needed. For pieces 2001, db8, five zeros and 1, the run
            // starts at 2: "2001:db8:" gains ":", i moves to 6, and the loop goes on at 7 with
            // "1".
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        char buf[8];
        const auto end = std::to_chars(buf, buf + sizeof buf, pieces[i], 16).ptr;
        out.append(buf, end);
        if (i != 7) out += ':';
    }
    return out + "]";
}

// Applied to the host after percent-decoding, so an escaped "/" or "@" is refused like a plain
// one. "%" is in the set, which refuses incomplete escapes and doubly encoded text.
bool forbidden_domain_character(unsigned char c) {
    if (c <= 0x20 || c == 0x7f) return true;
    return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

Status parse_host(std::string_view input, ServerUrl& url) {
    if (input.empty()) return fail(std::string(kEmptyHost));
    if (input.front() == '[') {
        if (input.size() < 2 || input.back() != ']') return fail(std::string(kInvalidIpv6));
        auto address = boost::urls::parse_ipv6_address(input.substr(1, input.size() - 2));
        if (!address) return fail(std::string(kInvalidIpv6));
        url.host = serialize_ipv6(address->to_bytes());
        url.host_kind = HostKind::ipv6;
        return {};
    }
    // Decoding comes before every check on a name, so that the checks see the characters that will
    // be used.
    const std::string decoded = percent_decode(input);
    if (std::any_of(decoded.begin(), decoded.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        return fail(std::string(kInvalidInternationalName));
    const std::string domain = lower(decoded);
    if (domain.empty()) return fail(std::string(kEmptyHost));
    if (std::any_of(domain.begin(), domain.end(),
                    [](char c) { return forbidden_domain_character(static_cast<unsigned char>(c)); }))
        return fail(std::string(kInvalidDomainCharacter));
    // A host that ends in a number is IPv4 or an error: "1.2.3.4.5" fails here and does not become
    // a domain.
    if (ends_in_number(domain)) {
        auto v4 = parse_ipv4(domain);
        if (!v4) return std::unexpected(v4.error());
        url.host = std::move(*v4);
        url.host_kind = HostKind::ipv4;
        return {};
    }
    url.host = domain;
    url.host_kind = HostKind::domain;
    return {};
}

// The URL Standard's path of a special URL: "\" is "/", "." and ".." segments
// (also percent-encoded) are resolved, and an empty path is "/".
std::string normalize_special_path(std::string_view raw) {
    std::string path(raw);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.empty()) return "/";
    auto is_single = [](std::string_view s) { return s == "." || iequals(s, "%2e"); };
    auto is_double = [](std::string_view s) {
        return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
    };
    // These are views into path, which must stay unchanged until the output is joined.
    std::vector<std::string_view> segments;
    // A non-empty path begins with a slash here, since parse_special cuts the authority at a
    // slash, "?" or "#"; the first character can therefore be dropped.
    auto parts = split(std::string_view(path).substr(1), '/');
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const bool last = i + 1 == parts.size();
        if (is_double(parts[i])) {
            // ".." at the root has nothing to remove and is ignored.
            if (!segments.empty()) segments.pop_back();
            // A closing dot segment leaves an empty one, which keeps the trailing slash. "/a/.."
            // drops "a", adds "" and comes out as "/", so it still passes as a bare origin.
            if (last) segments.emplace_back();
        } else if (is_single(parts[i])) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(parts[i]);
        }
    }
    std::string out;
    for (auto s : segments) {
        out += '/';
        out += s;
    }
    return out.empty() ? "/" : out;
}

Result<Parsed> parse_special(std::string scheme, std::string_view rest) {
    Parsed p;
    p.url.scheme = std::move(scheme);
    // Slashes after the scheme are optional and repeatable for special schemes.
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    // A backslash ends the authority just as "/" does, so the host is cut where the URL Standard
    // cuts it.
    const auto authority_end = rest.find_first_of("/\\?#");
    std::string_view authority = rest.substr(0, authority_end);
    std::string_view remainder = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);

    // The last "@" divides: in "a@b@host" the host is "host" and the user is "a@b". Splitting at
    // the first would give another host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const auto colon = userinfo.find(':');
        const std::string_view user = userinfo.substr(0, colon);
        const std::string_view password = colon == std::string_view::npos ? std::string_view{} : userinfo.substr(colon + 1);
        // A bare "@" or ":@" before the host has an empty user and password and is not counted as
        // credentials.
        p.credentials = !user.empty() || !password.empty();
        authority.remove_prefix(at + 1);
    }

    std::string_view host = authority, port_text;
    bool has_port = false;
    // The colons inside the brackets belong to the address, so a port is looked for only after
    // "]".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return fail(std::string(kInvalidIpv6));
        host = authority.substr(0, close + 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail(std::string(kInvalidIpv6));
            has_port = true;
            port_text = after.substr(1);
        }
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        // Split at the first colon; with "host:80:90" the port text is "80:90", which decimal_port
        // refuses.
        host = authority.substr(0, colon);
        has_port = true;
        port_text = authority.substr(colon + 1);
    }
    if (host.empty()) return fail(std::string(kEmptyHost));
    // A colon with nothing after it means no port. The test is needed because decimal_port reads
    // an empty text as 0.
    if (has_port && !port_text.empty()) {
        const auto port = decimal_port(port_text);
        if (!port) return fail(std::string(kInvalidPort));
        // A default port is left out, so "host:443" and "host" give the same origin under https.
        if (*port != default_port(p.url.scheme)) p.url.port = *port;
    }
    if (auto s = parse_host(host, p.url); !s) return std::unexpected(s.error());

    const auto path_end = remainder.find_first_of("?#");
    p.path = normalize_special_path(remainder.substr(0, path_end));
    if (path_end != std::string_view::npos) {
        // Looks at whichever mark comes first, because a "?" after "#" is part of the fragment.
        p.query = remainder[path_end] == '?';
        p.fragment = remainder.find('#', path_end) != std::string_view::npos;
    }
    return p;
}

// Other schemes can never pass as a server; they only need their origin
// parts told apart so the right refusal is given.
Result<Parsed> parse_other(std::string scheme, std::string_view text) {
    // Gets the whole text, scheme included, while parse_special gets only what follows the colon.
    // The host is kept as written, with no normalisation.
    auto r = boost::urls::parse_uri(text);
    if (!r) return fail(r.error().message());
    Parsed p;
    p.url.scheme = std::move(scheme);
    p.url.host = std::string(r->encoded_host());
    p.credentials = r->has_userinfo() && (!r->encoded_user().empty() || !r->encoded_password().empty());
    p.query = r->has_query();
    p.fragment = r->has_fragment();
    p.path = std::string(r->encoded_path());
    return p;
}

Result<Parsed> parse_url(std::string_view input) {
    const std::string text = clean_input(input);
    const auto colon = text.find(':');
    auto scheme_char = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
               c == '.';
    };
    const bool scheme_ok = colon != std::string::npos && colon > 0 &&
                           ((text[0] >= 'a' && text[0] <= 'z') || (text[0] >= 'A' && text[0] <= 'Z')) &&
                           std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(colon), scheme_char);
    if (!scheme_ok) return fail(std::string(kRelativeUrl));
    std::string scheme = lower(std::string_view(text).substr(0, colon));
    if (default_port(scheme)) return parse_special(std::move(scheme), std::string_view(text).substr(colon + 1));
    return parse_other(std::move(scheme), text);
}

bool is_default_origin(std::string_view origin) {
    return std::find(kDefaultServerOrigins.begin(), kDefaultServerOrigins.end(), origin) != kDefaultServerOrigins.end();
}

}  // namespace

// Trims control characters and spaces at both ends, but removes tabs and line breaks anywhere. A
// space in the middle stays, and inside a host it is refused later.
std::string clean_input(std::string_view in) {
    while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
    while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
    std::string out;
    out.reserve(in.size());
    for (char c : in)
        if (c != '\t' && c != '\n' && c != '\r') out += c;
    return out;
}

// Decodes in a single pass: "%2541" becomes "%41", not "A". A "%" without two hex digits after it
// is copied as it stands.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex::digit_value(s[i + 1]) >= 0 && hex::digit_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex::digit_value(s[i + 1]) * 16 + hex::digit_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Normalised parts make this text comparable: two server texts with the same scheme, host and port
// give equal strings.
std::string ServerUrl::origin() const {
    std::string out = scheme + "://" + host;
    if (port) out += ":" + std::to_string(*port);
    return out;
}

std::string ServerUrl::serialize() const { return origin() + "/"; }

// Gives 0 for a scheme that has no default port.
std::uint16_t ServerUrl::effective_port() const { return port.value_or(default_port(scheme).value_or(0)); }

// Drops the brackets that the URL form needs, since resolve expects a literal such as "::1".
std::string ServerUrl::resolver_host() const {
    if (host_kind == HostKind::ipv6) return host.substr(1, host.size() - 2);
    return host;
}

Result<ServerUrl> parse_server_origin(std::string_view server) {
    auto parsed = parse_url(server);
    if (!parsed) return std::unexpected(parsed.error());
    // Checked before the scheme, so an http address with a path is told that an origin is
    // required, not that https is. The path is compared after normalisation, so a missing path and
    // "/" both pass.
    if (parsed->credentials || parsed->query || parsed->fragment || parsed->path != "/")
        return fail(std::string(kOriginRequired));
    if (parsed->url.scheme != "https") return fail(std::string(kHttpsRequired));
    return std::move(parsed->url);
}

std::optional<std::string> server_origin(std::string_view server) {
    auto url = parse_server_origin(server);
    if (!url) return std::nullopt;
    return url->origin();
}

// All the default origins count as one server, even when their texts differ. A text that does not
// parse matches nothing, not even itself.
bool same_server(std::string_view a, std::string_view b) {
    const auto oa = server_origin(a), ob = server_origin(b);
    if (!oa || !ob) return false;
    if (*oa == *ob) return true;
    return is_default_origin(*oa) && is_default_origin(*ob);
}

bool is_loopback_server(std::string_view server) {
    auto url = parse_server_origin(server);
    // Compares normalised hosts, so "LOCALHOST" and "127.1" match; other 127.x.x.x addresses do
    // not.
    return url && (url->host == "localhost" || url->host == "127.0.0.1" || url->host == "[::1]");
}

std::optional<std::string> allowed_relay(std::string_view server, std::string_view relay) {
    auto server_url = parse_server_origin(server);
    auto relay_url = parse_server_origin(relay);
    if (!server_url || !relay_url) return std::nullopt;
    // Parsed hosts are already lower case.
    const std::string& relay_host = relay_url->host;
    std::vector<std::string_view> bases;
    if (is_default_origin(server_url->origin()))
        bases.assign(kDefaultServerOrigins.begin(), kDefaultServerOrigins.end());
    else
        bases.push_back(server);
    for (auto base_text : bases) {
        auto base = parse_server_origin(base_text);
        if (!base) continue;
        if (relay_url->scheme != base->scheme || relay_url->port != base->port || base->host.empty()) continue;
        const std::string suffix = "." + base->host;
        // The length test asks for at least one character before the dot, so ".example.org" is
        // refused.
        if (relay_host.size() > base->host.size() + 1 && relay_host.ends_with(suffix)) return relay_url->serialize();
    }
    return std::nullopt;
}

std::optional<Reflector> parse_reflector(std::string_view relay, std::string_view reflector) {
    auto relay_url = parse_server_origin(relay);
    if (!relay_url) return std::nullopt;
    // The last colon separates the port, so the colons of a bracketed IPv6 host stay in the host.
    const auto colon = reflector.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = reflector.substr(0, colon);
    std::string_view port_text = reflector.substr(colon + 1);
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    if (port_text.empty()) return std::nullopt;
    const auto port = decimal_port(port_text);
    // Port 0 is refused, as is anything decimal_port rejects; one leading "+" has already been
    // removed.
    if (!port || *port == 0) return std::nullopt;
    // The reflector must be on the relay's own host. Only letter case is forgiven: this host is
    // neither percent-decoded nor rewritten as an address, so it has to match the relay's
    // normalised form.
    if (!iequals(host, relay_url->host)) return std::nullopt;
    return Reflector{lower(host), *port};
}

}  // namespace velmora::transport
