#pragma once
// Server addresses. Every server address the system accepts is a bare HTTPS
// origin; relays and reflectors are only ever accepted as names below it.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::transport {

inline constexpr std::string_view kOriginRequired = "Server must be an origin URL";
inline constexpr std::string_view kHttpsRequired = "HTTPS required (HTTP loopback is debug-only)";

// The built-in server is known under two origins (its configured origin and a
// second name of the same server); both count as naming it.
inline constexpr std::array<std::string_view, 2> kDefaultServerOrigins = {"https://remote.velmora.example",
                                                                          "https://velmora.example"};

enum class HostKind : std::uint8_t { domain, ipv4, ipv6 };

// A parsed address, normalised as the URL Standard does it: lower-case scheme
// and host, IPv4 in dotted form, IPv6 compressed in brackets, no default port.
struct ServerUrl {
    std::string scheme;
    std::string host;
    HostKind host_kind = HostKind::domain;
    std::optional<std::uint16_t> port;

    // scheme "://" host [":" port] "/"
    std::string serialize() const;
    // scheme "://" host [":" port], the origin's ASCII serialisation.
    std::string origin() const;
    // The port to connect to: the explicit one or the scheme's default.
    std::uint16_t effective_port() const;
    // The host as a resolver takes it: IPv6 without brackets.
    std::string resolver_host() const;

    friend bool operator==(const ServerUrl&, const ServerUrl&) = default;
};

// The URL Standard's first step: leading and trailing C0 controls and spaces dropped, then every
// tab and newline.
std::string clean_input(std::string_view in);
// Each "%" with two hexadecimal digits as the byte they name; anything else as it is.
std::string percent_decode(std::string_view s);

// Checks that `server` is an https origin and parses it. Errors: the URL
// parser's, kOriginRequired, kHttpsRequired.
Result<ServerUrl> parse_server_origin(std::string_view server);
// The origin text of an accepted address.
std::optional<std::string> server_origin(std::string_view server);
// Whether two addresses name the same server (the two default origins name one).
bool same_server(std::string_view a, std::string_view b);
// Whether the server runs on this PC: host "localhost", "127.0.0.1" or "[::1]".
bool is_loopback_server(std::string_view server);
// The relay's serialised URL when it may serve `server`: same scheme and port,
// host a proper subdomain of the server's host (or of a default origin's host
// when the server is the default one).
std::optional<std::string> allowed_relay(std::string_view server, std::string_view relay);

struct Reflector {
    std::string host;  // lower case, equal to the relay's host
    std::uint16_t port = 0;
    friend bool operator==(const Reflector&, const Reflector&) = default;
};
// The reflector "host:port" of a lookup answer, accepted only on the relay's own host.
std::optional<Reflector> parse_reflector(std::string_view relay, std::string_view reflector);

}  // namespace velmora::transport
