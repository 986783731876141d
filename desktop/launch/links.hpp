#pragma once
// The three kinds of link that steer the Viewer from outside: a sign-in link
// finishes a browser sign-in, a connect link names one Host, a launch link
// hands over a session the server prepared. Each parser refuses with one fixed
// text; a link is classified by trying them in that order.

#include <string>
#include <string_view>
#include <variant>

#include "engine/core/error.hpp"

namespace velmora::desktop::launch {

inline constexpr std::string_view kInvalidSignInLink = "This sign-in link is not valid";
inline constexpr std::string_view kInvalidConnectLink = "This connect link is not valid";
inline constexpr std::string_view kInvalidLaunchLink = "This launch link is not valid";
inline constexpr std::size_t kMaxLinkBytes = 2048;

struct SignInLink {
    std::string server;  // the server's origin, without trailing "/"
    std::string login;   // 64 hexadecimal digits, in the case received
    std::string code;    // 64 hexadecimal digits, in the case received
    friend bool operator==(const SignInLink&, const SignInLink&) = default;
};

struct LaunchLink {
    std::string server;  // the server's origin, without trailing "/"
    std::string tenant;  // 1 to 128 bytes of UTF-8, no control character
    std::string ref;     // 64 hexadecimal digits, in the case received
    friend bool operator==(const LaunchLink&, const LaunchLink&) = default;
};

// A launch link waiting for the front-end, or the text of one that did not parse.
using QueuedLaunch = std::variant<LaunchLink, std::string>;

// A connect link's Host id: 32 hexadecimal digits.
struct ConnectLink {
    std::string host;
    friend bool operator==(const ConnectLink&, const ConnectLink&) = default;
};

Result<SignInLink> parse_sign_in_link(std::string_view text);
Result<std::string> parse_connect_link(std::string_view text);
Result<LaunchLink> parse_launch_link(std::string_view text);

// The first kind that accepts the text; anything else is a launch link that failed.
using ClassifiedLink = std::variant<SignInLink, ConnectLink, QueuedLaunch>;
ClassifiedLink classify_link(std::string_view text);

// Exactly `digits` characters 0-9, a-f, A-F.
bool hex_digits(std::string_view text, std::size_t digits);

// {"server","login","code"} in that order, as the sign-in event carries it.
std::string sign_in_link_json(const SignInLink& link);

}  // namespace velmora::desktop::launch
