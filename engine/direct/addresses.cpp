#include "engine/direct/addresses.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>
#include <string_view>

namespace velmora::direct {
namespace {

constexpr std::string_view kInvalidAddress = "Invalid direct address";
constexpr std::string_view kSyntax = "invalid socket address syntax";

// A decimal number of at most `max` value; leading zeros allowed, as in the
// standard text forms of ports and zones.
std::optional<std::uint32_t> read_decimal(std::string_view s, std::uint32_t max) {
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
        if (v > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

std::optional<SocketAddress> parse_socket_address(const std::string& text) {
    SocketAddress out;
    std::string host;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string::npos) return std::nullopt;
        std::string_view inside = std::string_view(text).substr(1, close - 1);
        rest = std::string_view(text).substr(close + 1);
        if (const std::size_t pct = inside.find('%'); pct != std::string_view::npos) {
            const auto zone = read_decimal(inside.substr(pct + 1), UINT32_MAX);
            if (!zone) return std::nullopt;
            out.zone = *zone;
            inside = inside.substr(0, pct);
        }
        host.assign(inside);
        out.family = SocketAddress::Family::V6;
        if (inet_pton(AF_INET6, host.c_str(), out.address.data()) != 1) return std::nullopt;
    } else {
        const std::size_t colon = text.rfind(':');
        if (colon == std::string::npos) return std::nullopt;
        host.assign(text, 0, colon);
        rest = std::string_view(text).substr(colon);
        out.family = SocketAddress::Family::V4;
        if (inet_pton(AF_INET, host.c_str(), out.address.data()) != 1) return std::nullopt;
    }
    if (rest.empty() || rest.front() != ':') return std::nullopt;
    const auto port = read_decimal(rest.substr(1), 65535);
    if (!port) return std::nullopt;
    out.port = static_cast<std::uint16_t>(*port);
    return out;
}

bool refused_v4(const std::uint8_t* a) {
    const bool unspecified = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    const bool broadcast = a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255;
    return unspecified || broadcast || a[0] == 127 || (a[0] >= 224 && a[0] <= 239);
}

bool refused_v6(const std::array<std::uint8_t, 16>& a) {
    if (a[0] == 0xFF) return true;  // multicast
    const bool first_80_zero = std::all_of(a.begin(), a.begin() + 10, [](std::uint8_t b) { return b == 0; });
    if (!first_80_zero) return false;
    // ::ffff:a.b.c.d reaches the IPv4 address a.b.c.d on a dual-stack socket,
    // and ::a.b.c.d is its older compatible form: both follow the IPv4 rules.
    // This also covers :: and ::1, which are refused in their own right.
    if (a[10] == 0xFF && a[11] == 0xFF) return refused_v4(a.data() + 12);
    if (a[10] == 0 && a[11] == 0) {
        const bool low_zero = a[12] == 0 && a[13] == 0 && a[14] == 0;
        if (low_zero && a[15] <= 1) return true;  // :: and ::1
        return refused_v4(a.data() + 12);
    }
    return false;
}

}  // namespace

Result<std::vector<SocketAddress>> parse_addresses(std::span<const std::string> texts) {
    if (texts.empty() || texts.size() > kMaxAddresses) return fail("Invalid direct addresses");
    std::vector<SocketAddress> out;
    out.reserve(texts.size());
    for (const std::string& text : texts) {
        if (text.size() > kMaxAddressText) return fail(std::string(kInvalidAddress));
        const auto parsed = parse_socket_address(text);
        if (!parsed) return fail(std::string(kInvalidAddress), Error(std::string(kSyntax)));
        const SocketAddress& a = *parsed;
        if (a.port == 0) return fail(std::string(kInvalidAddress));
        const bool refused = a.family == SocketAddress::Family::V4 ? refused_v4(a.address.data()) : refused_v6(a.address);
        if (refused) return fail(std::string(kInvalidAddress));
        if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
    return out;
}

}  // namespace velmora::direct
