/*
 * Checks how a server address is parsed and what may then be built on it: the relay and reflector
 * that go with it, the relay URL for a session id, and the headers sent along. The tests open no
 * connection and share no state; each passes text to one function and compares the returned text,
 * optional or error. Most are tables walked by a loop, so a new rule usually means a new row.
 * Refusals in the parsing and header tests are matched on their exact message, so changing which
 * check runs first can fail a row even though the input is still refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine/transport/origin.hpp"
#include "engine/transport/relay.hpp"

namespace velmora::transport {
namespace {

// One row of the parsing table. The flag ok decides how expected is read: against serialize() when
// true, against the error's message() when false.
struct OriginCase {
    std::string input;
    std::string expected;  // the serialised address, or the error text
    bool ok;
};

TEST(ServerOrigin, ParsesAsTheUrlStandardAndRefusesAllButHttpsOrigins) {
    const std::string origin_required(kOriginRequired), https_required(kHttpsRequired);
    // Numeric hosts end up as dotted IPv4: 2130706433 is 127 * 16777216 + 1, and in 0x7f.1 the
    // last part fills the three remaining bytes, so both give 127.0.0.1. In the IPv6 row with two
    // equally long runs of zeros, the first is the one shortened. An empty user before "@" is
    // accepted, but an empty query or fragment is refused. The literal in the last row is split
    // because a hex escape would otherwise take in the "c" that follows it.
    const std::vector<OriginCase> cases = {
        {"https://velmora.test", "https://velmora.test/", true},
        {"https://velmora.test/", "https://velmora.test/", true},
        {"HTTPS://Velmora.TEST:443/", "https://velmora.test/", true},
        {"https://velmora.test:0443", "https://velmora.test/", true},
        {"https://velmora.test:8443", "https://velmora.test:8443/", true},
        {"  https://velmora.test/\n", "https://velmora.test/", true},
        {"https://velm\tora.test/", "https://velmora.test/", true},
        {"https:velmora.test", "https://velmora.test/", true},
        {"https:\\\\velmora.test\\", "https://velmora.test/", true},
        {"https://@velmora.test/", "https://velmora.test/", true},
        {"https://velmora.test/./", "https://velmora.test/", true},
        {"https://velmora.test/%2e%2E/", "https://velmora.test/", true},
        {"https://%76elmora.test/", "https://velmora.test/", true},
        {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/", true},
        {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/", true},
        {"https://0x7f.1/", "https://127.0.0.1/", true},
        {"https://2130706433/", "https://127.0.0.1/", true},
        {"https://velmora.test/path", origin_required, false},
        {"https://velmora.test//", origin_required, false},
        {"https://velmora.test/?", origin_required, false},
        {"https://velmora.test?a=1", origin_required, false},
        {"https://velmora.test/#", origin_required, false},
        {"https://user@velmora.test/", origin_required, false},
        {"https://:secret@velmora.test/", origin_required, false},
        {"http://velmora.test/x", origin_required, false},  // origin checks come first
        {"mailto:someone@velmora.test", origin_required, false},
        {"http://localhost/", https_required, false},
        {"http://127.0.0.1:8080", https_required, false},
        {"wss://velmora.test/", https_required, false},
        {"ftp://velmora.test/", https_required, false},
        {"velmora.test", "relative URL without a base", false},
        {"", "relative URL without a base", false},
        {"https://", "empty host", false},
        {"https://:443/", "empty host", false},
        {"https://velmora.test:65536/", "invalid port number", false},
        {"https://velmora.test:44x/", "invalid port number", false},
        {"https://[::1/", "invalid IPv6 address", false},
        {"https://[::1]x/", "invalid IPv6 address", false},
        {"https://256.0.0.1/", "invalid IPv4 address", false},
        {"https://1.2.3.4.5/", "invalid IPv4 address", false},
        {"https://velmora test/", "invalid domain character", false},
        {"https://velmora%25.test/", "invalid domain character", false},
        {"https://b\xc3\xbc" "cher.test/", "invalid international domain name", false},
    };
    for (const auto& c : cases) {
        auto parsed = parse_server_origin(c.input);
        if (c.ok) {
            // ASSERT ends the test here because the next line dereferences the result. The
            // streamed error is evaluated only on failure, when there is an error to read.
            ASSERT_TRUE(parsed) << c.input << ": " << parsed.error().message();
            EXPECT_EQ(parsed->serialize(), c.expected) << c.input;
        } else {
            ASSERT_FALSE(parsed) << c.input << " gave " << parsed->serialize();
            EXPECT_EQ(parsed.error().message(), c.expected) << c.input;
        }
    }
}

// Unlike serialize(), the origin text has no trailing slash. An address that the parser refuses
// gives nullopt instead of an error.
TEST(ServerOrigin, OriginTextKeepsOnlyANonDefaultPort) {
    EXPECT_EQ(server_origin("https://Velmora.test:443/"), "https://velmora.test");
    EXPECT_EQ(server_origin("https://velmora.test:8443"), "https://velmora.test:8443");
    EXPECT_EQ(server_origin("http://velmora.test/"), std::nullopt);
    auto v6 = parse_server_origin("https://[::1]:9/");
    ASSERT_TRUE(v6);
    EXPECT_EQ(v6->host_kind, HostKind::ipv6);
    // The brackets belong to the URL form only; the resolver gets the bare address.
    EXPECT_EQ(v6->resolver_host(), "::1");
    EXPECT_EQ(v6->effective_port(), 9);
    // No port is written here, so the https default is filled in.
    EXPECT_EQ(parse_server_origin("https://velmora.test")->effective_port(), 443);
}

// Both sides are compared after parsing, so letter case, an explicit 443 and a final slash make no
// difference. The two default origins count as one server, in either argument order.
TEST(ServerOrigin, SameServer) {
    EXPECT_TRUE(same_server("https://velmora.test", "https://VELMORA.test:443/"));
    EXPECT_TRUE(same_server(kDefaultServerOrigins[0], kDefaultServerOrigins[1]));
    EXPECT_TRUE(same_server(std::string(kDefaultServerOrigins[1]) + "/", kDefaultServerOrigins[0]));
    EXPECT_FALSE(same_server(kDefaultServerOrigins[0], "https://velmora.test"));
    EXPECT_FALSE(same_server("https://velmora.test", "https://velmora.test:8443"));
    // Equal text is not enough: an address that is not an accepted https origin matches nothing,
    // not even itself.
    EXPECT_FALSE(same_server("http://velmora.test", "http://velmora.test"));
}

// The match is on the parsed host, so [0::1] counts as ::1. The rest of the 127 block does not
// count, and neither does a localhost address with http or a path.
TEST(ServerOrigin, LoopbackServerIsOnlyLocalhostAnd127001AndIpv6One) {
    for (const char* yes : {"https://localhost", "https://LocalHost:8443/", "https://127.0.0.1:1/", "https://[::1]",
                            "https://[0::1]:443"})
        EXPECT_TRUE(is_loopback_server(yes)) << yes;
    for (const char* no : {"https://127.0.0.2/", "http://localhost/", "http://127.0.0.1", "https://localhost.test/",
                           "https://[::2]/", "https://localhost/x"})
        EXPECT_FALSE(is_loopback_server(no)) << no;
}

TEST(ServerOrigin, RelayMustBeAProperSubdomainWithTheServersSchemeAndPort) {
    struct Case {
        std::string server;
        std::string relay;
        std::optional<std::string> expected;
    };
    const std::string default_relay = "https://relay." + std::string(kDefaultServerOrigins[1]).substr(8) + "/";
    // The suffix must start at a dot with a label before it: "evilvelmora.test" merely ends in the
    // same letters, and ".velmora.test" has an empty label. Ports are compared by effective value,
    // so a relay with :443 fits a server that names none. An accepted relay comes back in
    // serialised form, lower-cased and with a slash.
    const std::vector<Case> cases = {
        {"https://velmora.test", "https://relay.velmora.test", "https://relay.velmora.test/"},
        {"https://velmora.test/", "https://A.B.Velmora.Test:443/", "https://a.b.velmora.test/"},
        {"https://velmora.test:8443", "https://relay.velmora.test:8443", "https://relay.velmora.test:8443/"},
        {"https://velmora.test:8443", "https://relay.velmora.test", std::nullopt},
        {"https://velmora.test", "https://relay.velmora.test:8443", std::nullopt},
        {"https://velmora.test", "https://velmora.test", std::nullopt},
        {"https://velmora.test", "https://evilvelmora.test", std::nullopt},
        {"https://velmora.test", "https://.velmora.test", std::nullopt},
        {"https://velmora.test", "http://relay.velmora.test", std::nullopt},
        {"https://velmora.test", "https://relay.velmora.test/path", std::nullopt},
        {"https://velmora.test", "https://relay.other.test", std::nullopt},
        {"http://velmora.test", "https://relay.velmora.test", std::nullopt},
        // The default server accepts relays below either of its two names.
        {std::string(kDefaultServerOrigins[0]), default_relay, default_relay},
    };
    for (const auto& c : cases) EXPECT_EQ(allowed_relay(c.server, c.relay), c.expected) << c.server << " " << c.relay;
}

TEST(ServerOrigin, ReflectorOnlyOnTheRelaysHost) {
    const char* relay = "https://relay.velmora.test/";
    struct Case {
        const char* reflector;
        std::optional<Reflector> expected;
    };
    // The port is read as a whole decimal number from 1 to 65535, with a plus sign or leading zero
    // tolerated: "03478" gives 3478, but "3478x" gives nothing. Host case is ignored, yet a
    // trailing dot makes it a different host.
    const std::vector<Case> cases = {
        {"relay.velmora.test:3478", Reflector{"relay.velmora.test", 3478}},
        {"RELAY.Velmora.test:65535", Reflector{"relay.velmora.test", 65535}},
        {"relay.velmora.test:+1", Reflector{"relay.velmora.test", 1}},
        {"relay.velmora.test:03478", Reflector{"relay.velmora.test", 3478}},
        {"relay.velmora.test:3478x", std::nullopt},
        {"relay.velmora.test:0", std::nullopt},
        {"relay.velmora.test:65536", std::nullopt},
        {"relay.velmora.test:", std::nullopt},
        {"relay.velmora.test:-1", std::nullopt},
        {"relay.velmora.test", std::nullopt},
        {"other.velmora.test:3478", std::nullopt},
        {"relay.velmora.test.:3478", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_reflector(relay, c.reflector), c.expected) << c.reflector;
    // The host matches here, but the relay address itself is refused for its http scheme, so there
    // is no reflector.
    EXPECT_EQ(parse_reflector("http://relay.velmora.test/", "relay.velmora.test:1"), std::nullopt);
}

TEST(RelayUrl, SessionIdIsOnePathSegment) {
    EXPECT_EQ(relay_url("https://Velmora.test:8443/", "4f1c-77"), "wss://velmora.test:8443/v1/remote/relay/4f1c-77");
    EXPECT_EQ(relay_url("https://[::1]", "s"), "wss://[::1]/v1/remote/relay/s");
    // Each character that could end the segment or start an escape is percent-encoded; "%" itself
    // becomes %25.
    EXPECT_EQ(relay_url("https://velmora.test", "a/b?c#d e%"),
              "wss://velmora.test/v1/remote/relay/a%2Fb%3Fc%23d%20e%25");
    // An id of just ".." has its dots encoded, while the dot inside "a.b" below stays as it is.
    EXPECT_EQ(relay_url("https://velmora.test", ".."), "wss://velmora.test/v1/remote/relay/%2E%2E");
    EXPECT_EQ(relay_url("https://velmora.test", "a.b"), "wss://velmora.test/v1/remote/relay/a.b");
    EXPECT_EQ(relay_url("http://velmora.test", "s").error().message(), kHttpsRequired);
}

TEST(RelayHeaders, RefusesControlCharactersAndNonTokenNames) {
    // Builds a list of one header, so each check below depends on that name and value alone.
    auto one = [](std::string name, std::string value) {
        Headers h;
        h.push_back({std::move(name), SecretBytes(value)});
        return check_headers(h);
    };
    EXPECT_TRUE(one("authorization", "Bearer abc"));
    // Tab is the one control character accepted in a value here; bytes from 0x80 up pass too, even
    // where they are not valid UTF-8.
    EXPECT_TRUE(one("x-host-secret", "tab\there"));
    EXPECT_TRUE(one("x-note", "caf\xc3\xa9 \x80\xff"));
    EXPECT_TRUE(one("x-empty", ""));
    EXPECT_EQ(one("x-host-secret", "line\nfeed").error().message(), kInvalidHeaderValue);
    EXPECT_EQ(one("x-host-secret", "cr\r").error().message(), kInvalidHeaderValue);
    // The length 4 is needed to keep the NUL: built from the literal alone, the string would stop
    // at "nul" and hold no control character.
    EXPECT_EQ(one("x-host-secret", std::string("nul\0", 4)).error().message(), kInvalidHeaderValue);
    EXPECT_EQ(one("x-host-secret", "del\x7f").error().message(), kInvalidHeaderValue);
    EXPECT_EQ(one("x host", "v").error().message(), kInvalidHeaderName);
    EXPECT_EQ(one("x-host:", "v").error().message(), kInvalidHeaderName);
    EXPECT_EQ(one("", "v").error().message(), kInvalidHeaderName);
}

}  // namespace
}  // namespace velmora::transport
